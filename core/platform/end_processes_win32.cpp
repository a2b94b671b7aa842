/*
 * Composes a taskkill command line, runs it without a window and with its output discarded, and
 * waits for taskkill itself up to the bound. No outcome is passed back.
 */
#include "core/platform/end_processes.hpp"

#include <string>
#include <windows.h>

namespace brindle::platform {

void end_processes_named(std::string_view program, std::chrono::milliseconds bound) {
  std::wstring image;
  for (char c : program)
    image += static_cast<wchar_t>(static_cast<unsigned char>(c));
  std::wstring command_line = L"taskkill /F /IM \"" + image + L".exe\"";

  // The NUL handle must be inheritable, and CreateProcessW must be told to inherit, or the child
  // could not use it as its output.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE nul =
      CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = nul;
  startup.hStdError = nul;
  PROCESS_INFORMATION info{};
  // CreateProcessW may modify the command line buffer, so it gets the mutable string's data.
  if (CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                     nullptr, nullptr, &startup, &info)) {
    WaitForSingleObject(info.hProcess, static_cast<DWORD>(bound.count()));
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
  }
  if (nul != INVALID_HANDLE_VALUE)
    CloseHandle(nul);
}

} // namespace brindle::platform
