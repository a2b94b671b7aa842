#include "core/git/git_runner.hpp"

#include "core/util/text.hpp"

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

} // namespace

Result<GitOutput> run_git_command(const std::filesystem::path& working_copy,
                                  const std::vector<std::string>& args,
                                  const platform::RunLimits& limits) {
  platform::ProcessSpec spec;
  spec.program = "git";
  spec.args = {"-C", working_copy.string()};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.extra_env = {{"GIT_TERMINAL_PROMPT", "0"}, {"GCM_INTERACTIVE", "Never"}};

  auto output = platform::run_process(spec, limits);
  if (!output)
    return std::move(output).error();
  if (!output->success())
    return GitOutput{false,
                     platform::failure_text(command_name(args), *output, limits),
                     {},
                     make_valid_utf8(std::move(output->out))};
  return GitOutput{
      true, make_valid_utf8(std::move(output->out)), make_valid_utf8(std::move(output->err)), {}};
}

} // namespace brindle
