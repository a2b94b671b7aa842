#include "core/git/git_runner.hpp"

#include "core/util/text.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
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
  return fmt::format("!f() {{ if [ \"$1\" = erase ]; then echo '{}' >&2; fi; }}; f", refusal_text);
}

// `settings` for git and every git and git-lfs process it starts, hooks included, as environment
// variables: they come after the user's files, and after any the service was itself given this
// way, and leave the command line as the user would type it.
std::vector<std::pair<std::string, std::string>>
config_environment(const std::vector<std::pair<std::string, std::string>>& settings) {
  std::size_t first = 0;
  if (const char* count = std::getenv("GIT_CONFIG_COUNT"))
    first = parse_decimal<std::size_t>(count).value_or(0);
  std::vector<std::pair<std::string, std::string>> env;
  for (std::size_t i = 0; i < settings.size(); ++i) {
    env.emplace_back(fmt::format("GIT_CONFIG_KEY_{}", first + i), settings[i].first);
    env.emplace_back(fmt::format("GIT_CONFIG_VALUE_{}", first + i), settings[i].second);
  }
  env.emplace_back("GIT_CONFIG_COUNT", std::to_string(first + settings.size()));
  return env;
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
  spec.args = {"-C", working_copy.string()};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.extra_env = config_environment({{"lfs.activitytimeout", whole_seconds(server_stall)},
                                       {"credential.helper", refusal_reporter()}});
  // The environment's low-speed limit, unlike http.lowSpeedTime, wins over the user's settings.
  spec.extra_env.insert(spec.extra_env.end(),
                        {{"GIT_TERMINAL_PROMPT", "0"},
                         {"GCM_INTERACTIVE", "Never"},
                         {"GIT_HTTP_LOW_SPEED_LIMIT", "1"},
                         {"GIT_HTTP_LOW_SPEED_TIME", whole_seconds(server_stall)}});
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
                     {},
                     {}};
  if (!output->success())
    return GitOutput{false,
                     platform::failure_text(command, *output, watched),
                     {},
                     make_valid_utf8(std::move(output->out))};
  return GitOutput{
      true, make_valid_utf8(std::move(output->out)), make_valid_utf8(std::move(output->err)), {}};
}

} // namespace brindle
