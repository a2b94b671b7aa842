/*
 * Checks the scheme, converts the URL from UTF-8 to UTF-16 and hands it to the shell's "open"
 * action.
 */
#include "core/platform/open_url.hpp"

#include <windows.h>

#include <shellapi.h>

namespace brindle::platform {

Result<void> open_url(const std::string& url) {
  if (!detail::is_web_url(url))
    return CoreError::io("only http and https addresses are opened in the browser");
  // This first call only measures. The length is passed explicitly, so no terminator is counted;
  // the wide string supplies its own.
  int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, url.data(),
                                   static_cast<int>(url.size()), nullptr, 0);
  if (length <= 0)
    return CoreError::io("the address is not valid UTF-8");
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, url.data(), static_cast<int>(url.size()),
                      wide.data(), length);
  auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW reports success with a value above 32; lower values are error codes.
  if (result <= 32)
    return CoreError::io("ShellExecuteW failed (error " + std::to_string(result) + ")");
  return {};
}

} // namespace brindle::platform
