#pragma once

#include "core/error.hpp"

#include <string>
#include <vector>

namespace brindle::daemon {

// Why the service could not start: an outermost text and its chain of causes, outermost first.
struct StartupError {
  std::string message;
  std::vector<std::string> causes;

  // A CoreError as it is (its own causes, no context).
  static StartupError from(const CoreError& error);
  // A CoreError under a context line: "reading config /x" caused by the error and its causes.
  static StartupError with_context(std::string context, const CoreError& error);
};

// The report written to standard error:
//   Error: binding 127.0.0.1:48710
//
//   Caused by:
//       Address already in use (os error 98)
// With two or more causes each is numbered ("    0: ..."); continuation lines of a cause are
// indented to the same column. Ends with one line end.
std::string format_startup_report(const StartupError& error);

} // namespace brindle::daemon
