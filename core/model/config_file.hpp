#pragma once

#include "core/model/config.hpp"
#include "core/result.hpp"

#include <filesystem>
#include <functional>
#include <mutex>
#include <utility>

namespace brindle {

// The configuration file the service read at start-up. Reads need no lock (the file is replaced
// atomically); rewrites take this file's own lock so that two additions cannot lose one another.
class ConfigFile {
public:
  explicit ConfigFile(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }

  // Config "reading {path}: {reason}" when the file cannot be read as UTF-8 text; the parser's
  // Config error when it is no valid configuration.
  Result<Config> reload() const;
  // Re-reads the file, applies `change` and writes the result over it atomically, all under the
  // lock. Config "writing {path}: {reason}" when it cannot be written.
  Result<void> update(const std::function<void(Config&)>& change);

private:
  std::filesystem::path path_;
  std::mutex rewrite_;
};

} // namespace brindle
