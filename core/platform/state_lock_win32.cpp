#include "core/platform/state_lock.hpp"

#include "core/platform/windows_text.hpp"

#include <utility>

namespace brindle::platform {

namespace {

constexpr DWORD max_content_bytes = 4096;

HANDLE as_handle(std::intptr_t h) {
  return reinterpret_cast<HANDLE>(h);
}

} // namespace

Result<std::variant<StateLock, StateLockHolder>>
StateLock::take(const std::filesystem::path& file) {
  // Others may read the file (to name the holder) but never lock or replace it. The handle is not
  // inherited by children, and the system closes it, lock and all, when the process ends.
  HANDLE h =
      CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return win_error(GetLastError());
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    return CoreError::io(file.string() + " is not a regular file");
  }
  // The lock covers a range far past any content, so that the holder's text stays readable.
  OVERLAPPED at{};
  at.Offset = 0xFFFFFFF0u;
  at.OffsetHigh = 0x7FFFFFFFu;
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    DWORD error = GetLastError();
    if (error != ERROR_LOCK_VIOLATION) {
      CloseHandle(h);
      return win_error(error);
    }
    std::string text(max_content_bytes, '\0');
    DWORD got = 0;
    if (!ReadFile(h, text.data(), max_content_bytes, &got, nullptr))
      got = 0;
    CloseHandle(h);
    text.resize(got);
    return std::variant<StateLock, StateLockHolder>(detail::parse_state_lock_content(text));
  }
  StateLock lock(reinterpret_cast<std::intptr_t>(h));
  if (auto written =
          lock.write_content(detail::state_lock_content(GetCurrentProcessId(), std::string_view()));
      !written)
    return written.error();
  return std::variant<StateLock, StateLockHolder>(std::move(lock));
}

Result<void> StateLock::write_content(std::string_view content) {
  HANDLE h = as_handle(handle_);
  DWORD written = 0;
  if (SetFilePointer(h, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER || !SetEndOfFile(h) ||
      !WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) ||
      written != content.size())
    return win_error(GetLastError());
  return {};
}

Result<void> StateLock::record_address(std::string_view address) {
  return write_content(detail::state_lock_content(GetCurrentProcessId(), address));
}

StateLock::StateLock(StateLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

StateLock& StateLock::operator=(StateLock&& other) noexcept {
  std::swap(handle_, other.handle_);
  return *this;
}

StateLock::~StateLock() {
  if (handle_ != -1)
    CloseHandle(as_handle(handle_));
}

} // namespace brindle::platform
