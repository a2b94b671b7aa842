#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// The processes of this machine as /proc shows them, for tests that check what a program left
// running.
namespace brindle::test {

struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t group = 0;
  char state = 0;   // 'Z' for a zombie
  std::string name; // as the kernel names it (at most 15 characters), e.g. "git"
};

// Every process, zombies included.
std::vector<ProcessEntry> list_processes();
// Its arguments joined by spaces; empty when it is gone (or a zombie).
std::string command_line(pid_t pid);
// Whether `pid` is gone, or only waits to be reaped by whoever adopted it.
bool gone(pid_t pid);

} // namespace brindle::test
