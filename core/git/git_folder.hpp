#pragma once

#include <filesystem>

namespace brindle {

// The git folder shared by every worktree of the working copy at `repo`, found from `.git` alone
// without running git: `.git` itself, or for a linked worktree or a submodule the folder its
// "gitdir:" line names (and that folder's "commondir", when it has one). Empty when `.git` is
// neither, or cannot be read.
std::filesystem::path common_git_folder(const std::filesystem::path& repo);

} // namespace brindle
