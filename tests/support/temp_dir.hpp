#pragma once

#include <filesystem>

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

private:
  std::filesystem::path path_;
};

} // namespace brindle::test
