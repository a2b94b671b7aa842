/*
 * Replaces a file on Windows by writing a temporary file beside it, flushing and closing that,
 * then moving it over the target. The clean-up relies on the same naming to find what an
 * interrupted write left.
 */
#include "core/platform/atomic_file.hpp"

#include "core/platform/windows_text.hpp"

#include <string>

namespace brindle::platform {

namespace fs = std::filesystem;

namespace {

CoreError last_error() {
  return win_error(GetLastError());
}

} // namespace

Result<void> write_file_atomically(const fs::path& path, std::string_view content,
                                   const AtomicWriteOptions& options) {
  fs::path target = path;
  if (options.create_parent && target.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec)
      return CoreError::io(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  }
  for (int attempt = 0;; ++attempt) {
    fs::path temp = detail::temp_name_for(target);
    HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      // A name already taken is tried again under a new one, 17 names in all; other errors return
      // at once.
      if (GetLastError() == ERROR_FILE_EXISTS && attempt < 16)
        continue;
      return last_error();
    }
    const char* data = content.data();
    std::size_t left = content.size();
    bool ok = true;
    while (ok && left > 0) {
      // WriteFile takes a 32-bit count, so 2.5 GiB goes out as 1, 1 and 0.5 GiB.
      DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
      DWORD written = 0;
      ok = WriteFile(file, data, chunk, &written, nullptr) != 0;
      data += written;
      left -= written;
    }
    ok = ok && FlushFileBuffers(file) != 0;
    // Read before CloseHandle, which may overwrite the thread's last error.
    CoreError error = ok ? CoreError::io("") : last_error();
    // Opened without sharing, the file cannot be moved or deleted until this handle is closed.
    CloseHandle(file);
    if (ok && MoveFileExW(temp.c_str(), target.c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0)
      return {};
    if (ok)
      error = last_error();
    DeleteFileW(temp.c_str());
    return error;
  }
}

void remove_leftover_temp_files(const fs::path& path) {
  detail::remove_temp_files_beside(path);
}

} // namespace brindle::platform
