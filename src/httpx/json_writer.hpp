#pragma once
// Writes JSON straight into a string as it goes, with no tree in between:
// for large answers (the library list) where building a boost::json tree of
// every record first costs more than the answer itself. The bytes are those
// EncodeJSON writes for the same values in the same order.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::httpx {

class JSONWriter {
 public:
  explicit JSONWriter(std::string& out) : out_(out) {}

  void BeginObject() { open('{'); }
  void EndObject() { close('}'); }
  void BeginArray() { open('['); }
  void EndArray() { close(']'); }
  // A member's key; its value is the next call.
  void Key(std::string_view key);

  void String(std::string_view v);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void Bool(bool v);
  void Null();

  // Key and value at once.
  void Member(std::string_view key, std::string_view v) { Key(key), String(v); }
  void Member(std::string_view key, const char* v) { Key(key), String(v); }
  void Member(std::string_view key, int64_t v) { Key(key), Int(v); }
  void Member(std::string_view key, bool v) { Key(key), Bool(v); }
  void Member(std::string_view key, double v) { Key(key), Double(v); }

 private:
  void value();  // the comma before a value that is not the first of its array
  void open(char c);
  void close(char c);

  std::string& out_;
  // Per open container: whether nothing was written in it yet.
  std::vector<bool> first_;
  bool after_key_ = false;
};

}  // namespace korvel::httpx
