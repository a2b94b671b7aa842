#include "core/git/git_runner.hpp"

#include "core/util/text.hpp"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <string_view>
#include <utility>

namespace brindle {

namespace {

// "git push", "git lfs lock": what a failure text calls the command.
std::string command_name(const std::vector<std::string>& args) {
  std::string name = "git";
  const std::size_t words = !args.empty() && args.front() == "lfs" ? 2 : 1;
  for (std::size_t i = 0; i < words && i < args.size(); ++i)
    name += " " + args[i];
  return name;
}

// What the credential helper below writes on standard error each time git or git-lfs tells the
// helpers that the server refused the credentials they gave.
constexpr std::string_view refusal_text = "brindle: the server refused the credentials";

// Added after the user's own helpers: git asks it for nothing it has not already found, but tells
// every helper of each refusal ("erase").
std::string refusal_reporter() {
  return fmt::format(
      "credential.helper=!f() {{ if [ \"$1\" = erase ]; then echo '{}' >&2; fi; }}; f",
      refusal_text);
}

// Whole seconds, at least one: what git's and git-lfs's settings take.
std::string whole_seconds(Limits::Millis limit) {
  return std::to_string(
      std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(limit).count()));
}

std::string without_refusals(std::string err, std::string_view line) {
  for (auto at = err.find(line); at != std::string::npos; at = err.find(line, at))
    err.erase(at, line.size());
  return err;
}

} // namespace

Result<GitOutput> run_git_command(const std::filesystem::path& working_copy,
                                  const std::vector<std::string>& args,
                                  const platform::RunLimits& limits, Limits::Millis server_stall) {
  platform::ProcessSpec spec;
  spec.program = "git";
  // -c settings reach the git and git-lfs processes the command starts, hooks included.
  spec.args = {"-c", "lfs.activitytimeout=" + whole_seconds(server_stall),
               "-c", refusal_reporter(),
               "-C", working_copy.string()};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  // The environment's low-speed limit, unlike http.lowSpeedTime, wins over the user's settings.
  spec.extra_env = {{"GIT_TERMINAL_PROMPT", "0"},
                    {"GCM_INTERACTIVE", "Never"},
                    {"GIT_HTTP_LOW_SPEED_LIMIT", "1"},
                    {"GIT_HTTP_LOW_SPEED_TIME", whole_seconds(server_stall)}};
  platform::RunLimits watched = limits;
  watched.failure_line = std::string(refusal_text) + "\n";

  auto output = platform::run_process(spec, watched);
  if (!output)
    return std::move(output).error();
  output->err = without_refusals(std::move(output->err), watched.failure_line);
  const auto command = command_name(args);
  if (output->cut == platform::ProcessOutput::Cut::KeptFailing)
    return GitOutput{false,
                     fmt::format("{} was stopped: the server refused the credentials git offered "
                                 "{} times; check the ones your git credential helper keeps for "
                                 "the server",
                                 command, watched.max_failures),
                     {}};
  if (!output->success())
    return GitOutput{false, platform::failure_text(command, *output, watched), {}};
  return GitOutput{true, make_valid_utf8(std::move(output->out)),
                   make_valid_utf8(std::move(output->err))};
}

} // namespace brindle
