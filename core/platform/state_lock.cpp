/*
 * Builds and parses the lock file's text, one fact per line. The parser skips what it cannot
 * accept, so empty text gives a holder with both fields unset.
 */
#include "core/platform/state_lock.hpp"

#include "core/util/text.hpp"

#include <charconv>

namespace brindle::platform::detail {

std::string state_lock_content(long pid, std::string_view address) {
  std::string text = "pid " + std::to_string(pid) + "\n";
  if (!address.empty())
    text += "address " + std::string(address) + "\n";
  return text;
}

StateLockHolder parse_state_lock_content(std::string_view text) {
  StateLockHolder holder;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline is still parsed, and then ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.starts_with("pid ")) {
      long pid = 0;
      auto digits = line.substr(4);
      auto [rest, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
      // The number must fill the line: "pid 12x" stops at the x and is ignored.
      if (ec == std::errc() && rest == digits.data() + digits.size() && pid > 0)
        holder.pid = pid;
    } else if (line.starts_with("address ") && line.size() > 8 && is_valid_utf8(line.substr(8))) {
      holder.address = std::string(line.substr(8));
    }
  }
  return holder;
}

} // namespace brindle::platform::detail
