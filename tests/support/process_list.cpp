#include "tests/support/process_list.hpp"

#include "core/platform/read_file.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>

namespace brindle::test {

namespace {

// A file of /proc/PID, or nothing once the process has ended: a stream's read of a file of a
// process that ends meanwhile throws from the middle of it.
std::string read_proc_file(const std::string& path) {
  auto text = platform::read_file(path, 1024 * 1024);
  return text ? std::move(*text) : std::string();
}

} // namespace

std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> found;
  DIR* proc = opendir("/proc");
  if (!proc)
    return found;
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0)
      continue;
    std::string line = read_proc_file("/proc/" + std::string(e->d_name) + "/stat");
    // "pid (comm) state ppid pgrp ...": comm may hold anything, so read after the last ')'.
    auto open = line.find('(');
    auto close = line.rfind(')');
    ProcessEntry entry;
    long parent = 0, group = 0;
    if (open == std::string::npos || close == std::string::npos || close < open ||
        std::sscanf(line.c_str() + close + 1, " %c %ld %ld", &entry.state, &parent, &group) != 3)
      continue;
    entry.pid = static_cast<pid_t>(pid);
    entry.parent = static_cast<pid_t>(parent);
    entry.group = static_cast<pid_t>(group);
    entry.name = line.substr(open + 1, close - open - 1);
    found.push_back(std::move(entry));
  }
  closedir(proc);
  return found;
}

std::string command_line(pid_t pid) {
  std::string command = read_proc_file("/proc/" + std::to_string(pid) + "/cmdline");
  if (!command.empty() && command.back() == '\0')
    command.pop_back();
  std::replace(command.begin(), command.end(), '\0', ' ');
  return command;
}

bool gone(pid_t pid) {
  auto all = list_processes();
  auto it = std::find_if(all.begin(), all.end(), [pid](const auto& p) { return p.pid == pid; });
  return it == all.end() || it->state == 'Z';
}

} // namespace brindle::test
