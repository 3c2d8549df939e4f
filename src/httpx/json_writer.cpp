/*
 * Each value, key and opening bracket passes through value() first, which settles the comma from
 * after_key_ and the top of first_ before anything reaches out_.
 */
#include "httpx/json_writer.hpp"

#include <iterator>

#include <fmt/format.h>

#include "httpx/json.hpp"

namespace korvel::httpx {

void JSONWriter::value() {
  // Key has already written any comma the member needs, so its value takes none: two members give
  // {"a":1,"b":2}.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) out_ += ',';
  first_.back() = false;
}

void JSONWriter::open(char c) {
  value();
  out_ += c;
  first_.push_back(true);
}

void JSONWriter::close(char c) {
  out_ += c;
  // The parent's flag, cleared when this container opened, is on top again.
  if (!first_.empty()) first_.pop_back();
}

void JSONWriter::Key(std::string_view key) {
  value();
  AppendJSONString(out_, key);
  out_ += ':';
  after_key_ = true;
}

void JSONWriter::String(std::string_view v) {
  value();
  AppendJSONString(out_, v);
}

void JSONWriter::Int(int64_t v) {
  value();
  fmt::format_to(std::back_inserter(out_), "{}", v);
}

void JSONWriter::Uint(uint64_t v) {
  value();
  fmt::format_to(std::back_inserter(out_), "{}", v);
}

void JSONWriter::Double(double v) {
  value();
  AppendJSONDouble(out_, v);
}

void JSONWriter::Bool(bool v) {
  value();
  out_ += v ? "true" : "false";
}

void JSONWriter::Null() {
  value();
  out_ += "null";
}

}  // namespace korvel::httpx
