/*
 * Checks the scheme at the front of a URL by comparing prefixes, ignoring ASCII case.
 */
#include "core/platform/open_url.hpp"

namespace brindle::platform::detail {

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

} // namespace brindle::platform::detail
