#pragma once

#include "tests/support/temp_dir.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// Plain git commands, files and child processes for tests that work on real repositories, with
// their throw-away folders (temp_dir.hpp).
namespace brindle::test {

// Points HOME at `home` with a git configuration of its own: a test identity, "main" as the first
// branch, the Git LFS filters, and no system or XDG configuration. Changes this process's
// environment, which is fine because CTest runs every test case in a process of its own.
void use_isolated_git_home(const std::filesystem::path& home);

// Runs `git -C dir args...` and yields its standard output; throws std::runtime_error with the
// standard error when git fails, which fails the test that called it.
std::string git(const std::filesystem::path& dir, const std::vector<std::string>& args);

void write_file(const std::filesystem::path& file, std::string_view content);

// Whether every child process of this test named `name` (as /proc shows it, e.g. "git") has ended
// and been reaped by `limit`: none is left running, or left a zombie.
bool no_child_processes_within(std::chrono::milliseconds limit, const std::string& name);
std::string read_file(const std::filesystem::path& file);

} // namespace brindle::test
