#pragma once

#include "core/result.hpp"

#include <filesystem>
#include <string_view>

namespace brindle::platform {

struct AtomicWriteOptions {
  // Create the file with mode 0600 before any byte is written (tokens, api-token, tasks). On
  // Windows the per-user folder already keeps other users out.
  bool secret = false;
  // Keep an existing file's mode (a config.toml the user wrote); implies `follow_links`.
  bool preserve_existing = false;
  // When the path is a symbolic link, replace the file it names and keep the link (a config.toml
  // or tasks.json the user keeps elsewhere). Linux only: Windows replaces the link.
  bool follow_links = false;
  // Create the missing parent folders first; otherwise a missing folder is an error.
  bool create_parent = false;
};

// Replaces `path` with `content` so that a crash or kill leaves either the old or the new file:
// a uniquely named temporary file in the same folder (so overlapping writers never share one),
// flushed to disk, then renamed over the old one. The temporary file is removed on failure.
// Failures are Io errors with the system's text.
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view content,
                                   const AtomicWriteOptions& options = {});

// Removes what writes of `path` left behind when a crash or kill cut them short: the temporary
// files named after it as above, beside it and beside the file a link at `path` names. Nothing
// else is touched, and failures are passed over. Only for when nobody else is writing the file
// (the service's start).
void remove_leftover_temp_files(const std::filesystem::path& path);

// The naming of the temporary files, shared by the POSIX and the Windows writer.
namespace detail {

// A new name for a temporary file beside `target`: ".<file name>.<12 hex digits>.tmp".
std::filesystem::path temp_name_for(const std::filesystem::path& target);
// Removes the regular files beside `target` that are named as temp_name_for names them.
void remove_temp_files_beside(const std::filesystem::path& target);

} // namespace detail

} // namespace brindle::platform
