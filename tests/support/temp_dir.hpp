#pragma once

#include <filesystem>
#include <string_view>

namespace brindle::test {

// A fresh folder under the system's temp folder, removed with everything in it at the end, also
// where a test took away its own permission to change it.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }
  // Writes `content` to the file at `rel`, making its folders; yields the file's path.
  std::filesystem::path write(const std::filesystem::path& rel, std::string_view content) const;

private:
  std::filesystem::path path_;
};

} // namespace brindle::test
