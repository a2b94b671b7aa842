#pragma once

#include "core/result.hpp"

#include <filesystem>
#include <string_view>

namespace brindle::platform {

struct AtomicWriteOptions {
  // Create the file with mode 0600 before any byte is written (tokens, api-token). On Windows the
  // per-user folder already keeps other users out.
  bool secret = false;
  // Keep an existing file's mode and, when the path is a symbolic link, replace its target
  // (a config.toml that BRINDLE_CONFIG may place anywhere).
  bool preserve_existing = false;
  // Create the missing parent folders first; otherwise a missing folder is an error.
  bool create_parent = false;
};

// Replaces `path` with `content` so that a crash or kill leaves either the old or the new file:
// a uniquely named temporary file in the same folder (so overlapping writers never share one),
// flushed to disk, then renamed over the old one. The temporary file is removed on failure.
// Failures are Io errors with the system's text.
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view content,
                                   const AtomicWriteOptions& options = {});

} // namespace brindle::platform
