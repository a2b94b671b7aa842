#pragma once

#include "core/result.hpp"

#include <string>
#include <string_view>

namespace brindle::platform {

// Opens an http(s) URL with the user's default handler (their browser) and returns once the
// launcher has started; the browser is never waited for. Linux: `xdg-open` with the URL as its
// one argument, no shell. Windows: ShellExecuteW. Any other scheme is refused, so the text can
// never reach the launcher as an option or a local file.
Result<void> open_url(const std::string& url);

namespace detail {
// Whether `url` starts with http:// or https://, in any case: the one check of both launchers.
bool is_web_url(std::string_view url);
} // namespace detail

} // namespace brindle::platform
