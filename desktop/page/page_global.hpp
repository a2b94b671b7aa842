#pragma once

#include <string>
#include <string_view>

namespace brindle::desktop {

// Writes `value` as a double-quoted script string literal. Control characters, characters that are
// not printable and combining marks are written as \u{hex} escapes, NUL included: "\0" followed by
// a digit would read as an octal escape.
std::string quote_script_string(std::string_view value);

// The statement that defines window.__BRINDLE__ with the service address and the API token, run in
// our own pages before their scripts.
std::string page_global_script(std::string_view addr, std::string_view token);

} // namespace brindle::desktop
