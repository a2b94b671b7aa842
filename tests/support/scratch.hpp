#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

// Throw-away folders and plain git commands for tests that work on real repositories.
namespace brindle::test {

// A fresh folder under the system's temp folder, removed with everything in it at the end.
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

// Points HOME at `home` with a git configuration of its own: a test identity, "main" as the first
// branch, the Git LFS filters, and no system or XDG configuration. Changes this process's
// environment, which is fine because CTest runs every test case in a process of its own.
void use_isolated_git_home(const std::filesystem::path& home);

// Runs `git -C dir args...` and yields its standard output; throws std::runtime_error with the
// standard error when git fails, which fails the test that called it.
std::string git(const std::filesystem::path& dir, const std::vector<std::string>& args);

void write_file(const std::filesystem::path& file, const std::string& content);

// Whether every child process of this test named `name` (as /proc shows it, e.g. "git") has ended
// and been reaped by `limit`: none is left running, or left a zombie.
bool no_child_processes_within(std::chrono::milliseconds limit, const std::string& name);
std::string read_file(const std::filesystem::path& file);

} // namespace brindle::test
