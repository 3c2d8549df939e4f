#pragma once
// A temporary folder removed with everything in it when the object goes away.
#include <filesystem>
#include <string>

namespace korvel::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }

  const std::filesystem::path& Path() const { return path_; }
  std::string Str() const { return path_.string(); }
  // Path of a child, without creating it.
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }
  // Writes a file (creating parents) and returns its path.
  std::filesystem::path Write(const std::filesystem::path& rel, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

}  // namespace korvel::testing
