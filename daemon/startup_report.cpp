/*
 * Turns a CoreError into a message with a flat list of causes, then lays that out as the text for
 * standard error.
 */
#include "daemon/startup_report.hpp"

#include <fmt/format.h>

namespace brindle::daemon {

StartupError StartupError::from(const CoreError& error) {
  return {error.display(), error.causes()};
}

StartupError StartupError::with_context(std::string context, const CoreError& error) {
  StartupError out{std::move(context), {error.display()}};
  // The error's own text already stands first, so its causes follow and the order stays outermost
  // to innermost.
  out.causes.insert(out.causes.end(), error.causes().begin(), error.causes().end());
  return out;
}

namespace {

void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  for (std::size_t start = 0;;) {
    auto end = text.find('\n', start);
    // Only continuation lines get the indent, as the caller has already placed the first: "a\nb"
    // gives "a\n", then indent and "b".
    if (start > 0)
      out += indent;
    out += text.substr(start, end == std::string_view::npos ? end : end - start + 1);
    if (end == std::string_view::npos)
      break;
    start = end + 1;
  }
}

} // namespace

std::string format_startup_report(const StartupError& error) {
  std::string out = "Error: " + error.message;
  if (!error.causes.empty()) {
    out += "\n\nCaused by:";
    if (error.causes.size() == 1) {
      out += "\n    ";
      append_indented(out, error.causes.front(), "    ");
    } else {
      for (std::size_t i = 0; i < error.causes.size(); ++i) {
        // Five columns for the number plus ": " make seven, the width of the indent below.
        out += fmt::format("\n{:>5}: ", i);
        append_indented(out, error.causes[i], "       ");
      }
    }
  }
  out += '\n';
  return out;
}

} // namespace brindle::daemon
