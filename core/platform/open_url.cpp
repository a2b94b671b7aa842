#include "core/platform/open_url.hpp"

#include <string>
#include <string_view>

namespace brindle::platform {
namespace {

bool is_web_url(std::string_view url) {
  auto starts_with_nocase = [&](std::string_view prefix) {
    if (url.size() < prefix.size())
      return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z')
        c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i])
        return false;
    }
    return true;
  };
  return starts_with_nocase("http://") || starts_with_nocase("https://");
}

} // namespace
} // namespace brindle::platform

#ifdef _WIN32

#include <windows.h>

#include <shellapi.h>

namespace brindle::platform {

Result<void> open_url(const std::string& url) {
  if (!is_web_url(url))
    return CoreError::io("only http and https addresses are opened in the browser");
  int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, url.data(),
                                   static_cast<int>(url.size()), nullptr, 0);
  if (length <= 0)
    return CoreError::io("the address is not valid UTF-8");
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, url.data(), static_cast<int>(url.size()),
                      wide.data(), length);
  auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32)
    return CoreError::io("ShellExecuteW failed (error " + std::to_string(result) + ")");
  return {};
}

} // namespace brindle::platform

#else

#include "core/platform/process.hpp"

namespace brindle::platform {

Result<void> open_url(const std::string& url) {
  if (!is_web_url(url))
    return CoreError::io("only http and https addresses are opened in the browser");
  // xdg-open runs the browser in the foreground when there is no desktop session, so it is not
  // waited for; only a failure to start it counts.
  ProcessSpec spec;
  spec.program = "xdg-open";
  spec.args = {url};
  return spawn_detached(spec);
}

} // namespace brindle::platform

#endif
