#pragma once

#include "core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brindle::platform {

// Who holds a state folder another process has locked, as far as its lock file tells.
struct StateLockHolder {
  std::optional<long> pid;
  // The address it serves on; none until it has bound its listener.
  std::optional<std::string> address;
};

// Two services on one state folder would each save their own tasks over the other's: the service
// holds an exclusive lock on a file in the folder for as long as it runs. The lock belongs to the
// open file, so the system drops it with the process however that ends (a kill -9 included) and no
// stale lock is ever left to clear by hand. The file says which process holds it and, once it
// serves, where.
class StateLock {
public:
  // Takes the lock on `file` (created when missing) without waiting. A lock another process holds
  // yields who holds it; anything else that fails is an Io error.
  static Result<std::variant<StateLock, StateLockHolder>> take(const std::filesystem::path& file);

  StateLock(StateLock&& other) noexcept;
  StateLock& operator=(StateLock&& other) noexcept;
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  // Gives the lock up; a service keeps it until the process ends.
  ~StateLock();

  // Writes the address the service serves on into the file, for a second start to name.
  Result<void> record_address(std::string_view address);

private:
  explicit StateLock(std::intptr_t handle) : handle_(handle) {}
  Result<void> write_content(std::string_view content);

  std::intptr_t handle_ = -1; // a file descriptor, or a Windows HANDLE
};

namespace detail {
// The lock file's text: "pid <n>\n" and, once known, "address <bind>\n".
std::string state_lock_content(long pid, std::string_view address);
StateLockHolder parse_state_lock_content(std::string_view text);
} // namespace detail

} // namespace brindle::platform
