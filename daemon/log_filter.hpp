#pragma once

#include "core/log.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindle::daemon {

// Which events the service log writes, from directives such as "info" or
// "brindled=debug,brindle_core::git=warn". A target directive covers that target and every target
// below it ("brindled" covers "brindled::api"); the longest matching directive decides; a bare
// level covers every target; a target no directive covers is not written.
class LogFilter {
public:
  // Comma-separated directives: a level name alone, or target "=" level name. Level names are
  // trace, debug, info, warn, error and off, in any case. None when any directive is invalid.
  // Empty text is valid and lets nothing through.
  static std::optional<LogFilter> parse(std::string_view directives);
  // "brindled=info,brindle_core=info".
  static LogFilter standard();
  // The filter for the value of the filter variable (null when unset); anything that does not
  // parse, or is not UTF-8, gives the standard filter.
  static LogFilter from_env(const char* value);

  bool enabled(log::Level level, std::string_view target) const;

private:
  struct Directive {
    std::string target;            // empty: every target
    std::optional<log::Level> min; // none: off
  };
  std::vector<Directive> directives_; // most specific first
};

} // namespace brindle::daemon
