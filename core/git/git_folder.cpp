/*
 * Finds the shared git folder by reading `.git` and, where it names another folder, that folder's
 * `commondir`.
 */
#include "core/git/git_folder.hpp"

#include "core/platform/read_file.hpp"
#include "core/util/text.hpp"

#include <string>
#include <system_error>

namespace brindle {

std::filesystem::path common_git_folder(const std::filesystem::path& repo) {
  std::error_code ec;
  auto dot_git = repo / ".git";
  if (std::filesystem::is_directory(dot_git, ec))
    return dot_git;
  if (!std::filesystem::is_regular_file(dot_git, ec))
    return {};
  auto text = platform::read_file(dot_git, 4096);
  if (!text || !text->starts_with("gitdir:"))
    return {};
  std::filesystem::path named(std::string(trim(std::string_view(*text).substr(7))));
  auto git_dir = named.is_absolute() ? named : repo / named;
  if (auto common = platform::read_file(git_dir / "commondir", 4096)) {
    std::filesystem::path shared{std::string(trim(*common))};
    // A relative `commondir` counts from the folder it lies in, not from the working copy: "../.."
    // in "/r/.git/worktrees/w" leads to "/r/.git".
    return shared.is_absolute() ? shared : git_dir / shared;
  }
  return git_dir;
}

} // namespace brindle
