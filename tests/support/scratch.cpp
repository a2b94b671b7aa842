#include "tests/support/scratch.hpp"

#include "core/platform/process.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace brindle::test {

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
    auto self = std::to_string(::getpid());
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      std::ifstream file(entry.path() / "stat");
      std::string stat;
      std::getline(file, stat);
      // "pid (comm) state ppid ...": comm may hold anything, so read after the last ')'.
      auto open = stat.find('(');
      auto close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos || close < open)
        continue;
      std::istringstream rest(stat.substr(close + 1));
      std::string state, ppid;
      rest >> state >> ppid;
      if (ppid == self && stat.substr(open + 1, close - open - 1) == name)
        return true;
    }
    return false;
  };
  auto until = std::chrono::steady_clock::now() + limit;
  while (has_children() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return !has_children();
}

void write_file(const std::filesystem::path& file, std::string_view content) {
  if (file.has_parent_path())
    std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out.flush())
    throw std::runtime_error("cannot write " + file.string());
}

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

} // namespace brindle::test
