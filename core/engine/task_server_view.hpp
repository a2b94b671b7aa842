#pragma once

#include "core/util/uuid.hpp"

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>

namespace brindle {

// What the poller last read on the server about the open tasks, for the task list: nothing of it
// is asked for when the list is read.
struct TaskServerView {
  // Changes with every change below, so that a reader knows when to write the list anew.
  std::uint64_t revision = 0;
  // Submitted tasks whose pull request the server has closed without merging it.
  std::set<Uuid> pr_closed;
  // Each repository's locks as the last listing (with the answers about single paths) showed
  // them, and the check-outs since: path -> owner. None for a repository not listed yet.
  std::unordered_map<std::string, std::unordered_map<std::string, std::string>> locks;
};

} // namespace brindle
