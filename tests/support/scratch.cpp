/*
 * Gives tests a private git home, runs git commands with failures turned into exceptions, and
 * polls the process list for leftover children. The git configuration is written through
 * write_file, which makes missing folders itself.
 */
#include "tests/support/scratch.hpp"

#include "tests/support/process_list.hpp"

#include "core/platform/process.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace brindle::test {

// GIT_DIR and GIT_WORK_TREE are cleared because they would override the repository that git()
// selects with -C.
void use_isolated_git_home(const std::filesystem::path& home) {
  std::filesystem::create_directories(home);
  write_file(home / ".gitconfig", R"([user]
	name = Test User
	email = test.user@example.invalid
[init]
	defaultBranch = main
[advice]
	detachedHead = false
[filter "lfs"]
	clean = git-lfs clean -- %f
	smudge = git-lfs smudge -- %f
	process = git-lfs filter-process
	required = true
)");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("GIT_DIR");
  ::unsetenv("GIT_WORK_TREE");
}

std::string git(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  // With prompts off, git fails when it lacks credentials instead of waiting for input.
  platform::ProcessSpec spec{"git", {"-C", dir.string()}, {}, {{"GIT_TERMINAL_PROMPT", "0"}}};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  auto r = platform::run_process(spec);
  std::string cmd;
  for (const auto& a : args)
    cmd += " " + a;
  if (!r)
    throw std::runtime_error("git" + cmd + ": " + r.error().display());
  if (!r->success())
    throw std::runtime_error("git" + cmd + " failed: " + r->err);
  return r->out;
}

bool no_child_processes_within(std::chrono::milliseconds limit, const std::string& name) {
  auto has_children = [&] {
    auto all = list_processes();
    // Only direct children match, not their own children. A zombie still has its parent, so it
    // counts until reaped.
    return std::any_of(all.begin(), all.end(), [&](const ProcessEntry& p) {
      return p.parent == ::getpid() && p.name == name;
    });
  };
  auto until = std::chrono::steady_clock::now() + limit;
  while (has_children() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // A last look decides, so a child that ended during the final sleep is not reported.
  return !has_children();
}

void write_file(const std::filesystem::path& file, std::string_view content) {
  if (file.has_parent_path())
    std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
  // Output is buffered, so a full disk may show only at the flush.
  if (!out.flush())
    throw std::runtime_error("cannot write " + file.string());
}

// A file that cannot be opened reads as an empty string, without an exception.
std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

} // namespace brindle::test
