/*
 * Holds the platform-neutral logic behind run limits: wording a failure, turning limits into due
 * times, judging whether a child still makes progress, and counting a repeated error line. None of
 * it touches a process; the caller supplies times, activity readings and the text read so far, and
 * acts on the answers.
 */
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
  case ProcessOutput::Cut::Overran:
    return fmt::format("{} did not finish within {} and was stopped", command,
                       seconds_text(limits.deadline.value_or(Limits::Millis(0))));
  case ProcessOutput::Cut::KeptFailing:
    return fmt::format("{} failed the same way {} times and was stopped", command,
                       limits.max_failures);
  case ProcessOutput::Cut::TooMuchOut:
    return fmt::format("{} printed more than {}; the rest was not read", command,
                       byte_size_text(limits.max_out));
  case ProcessOutput::Cut::TooMuchErr:
    return fmt::format("{} wrote more than {} of errors; the rest was not read", command,
                       byte_size_text(limits.max_err));
  case ProcessOutput::Cut::None:
    break;
  }
  // No limit cut the run, so the child's own errors explain it; decoding comes first, so trimming
  // and cutting work on valid UTF-8.
  return cut_text(trim(sanitize_utf8(output.err)), error_text_limit);
}

namespace detail {

std::chrono::milliseconds look_interval(std::chrono::milliseconds stall) {
  using std::chrono::milliseconds;
  // A 2 s limit gives a look every 500 ms; 60 s would give 15 s and is held to 1 s, while 20 ms is
  // raised to 10 ms.
  return std::clamp(stall / 4, milliseconds(10), milliseconds(1000));
}

DueTimes::DueTimes(const RunLimits& limits, Clock::time_point started) {
  if (limits.timeout)
    timeout = started + *limits.timeout;
  if (limits.deadline)
    deadline = started + *limits.deadline;
}

bool may_end_child(const RunLimits& limits) {
  return limits.stall || limits.deadline || !limits.failure_line.empty();
}

// The baseline moves only on progress, so busy time and span grow together: 10 s after it, 1000 ms
// of processor time are needed at a share of 0.1. Inequality is tested because moved can also fall
// when a process leaves.
bool ProgressWatch::stalled(Activity seen, Clock::time_point now) {
  // Processor time is weighed against the whole time it was used in, so that the little a poller
  // uses never adds up to progress however long it waits.
  const auto busy = seen.busy - last_.busy;
  const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_at_);
  if (seen.moved != last_.moved || (busy.count() > 0 && busy >= span * busy_share)) {
    last_ = seen;
    last_at_ = now;
    last_progress_ = now;
    return false;
  }
  return now - last_progress_ >= stall_;
}

std::size_t LineCount::update(std::string_view so_far) {
  // An empty line would match at the same place forever in the loop below.
  if (line_.empty())
    return 0;
  // Matches do not overlap, as each search resumes behind the last hit. With a 3-byte line and 10
  // bytes read without a hit, the next search starts at 8, keeping the 2 bytes that may begin a
  // match.
  for (auto at = so_far.find(line_, searched_); at != std::string_view::npos;
       at = so_far.find(line_, searched_)) {
    ++count_;
    searched_ = at + line_.size();
  }
  // A line cut by the end of this piece is found whole next time.
  if (so_far.size() >= line_.size())
    searched_ = std::max(searched_, so_far.size() - line_.size() + 1);
  return count_;
}

} // namespace detail

} // namespace brindle::platform
