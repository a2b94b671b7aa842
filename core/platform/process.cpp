#include "core/platform/process.hpp"

#include "core/limits.hpp"
#include "core/util/text.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <string_view>

namespace brindle::platform {

std::string failure_text(std::string_view command, const ProcessOutput& output,
                         const RunLimits& limits) {
  switch (output.cut) {
  case ProcessOutput::Cut::Stalled:
    return fmt::format("{} made no progress for {} and was stopped", command,
                       seconds_text(limits.stall.value_or(Limits::Millis(0))));
  case ProcessOutput::Cut::TooMuchOut:
    return fmt::format("{} printed more than {}; the rest was not read", command,
                       byte_size_text(limits.max_out));
  case ProcessOutput::Cut::TooMuchErr:
    return fmt::format("{} wrote more than {} of errors; the rest was not read", command,
                       byte_size_text(limits.max_err));
  case ProcessOutput::Cut::None:
    break;
  }
  return cut_text(trim(sanitize_utf8(output.err)), error_text_limit);
}

namespace detail {

std::chrono::milliseconds look_interval(std::chrono::milliseconds stall) {
  using std::chrono::milliseconds;
  return std::clamp(stall / 4, milliseconds(10), milliseconds(1000));
}

} // namespace detail

} // namespace brindle::platform
