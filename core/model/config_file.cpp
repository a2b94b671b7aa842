/*
 * Reads the configuration from disk on each call and keeps no parsed copy, so a rewrite starts
 * from what the file holds at that moment. A failure at any step returns before the file is
 * replaced.
 */
#include "core/model/config_file.hpp"

#include "core/platform/atomic_file.hpp"
#include "core/platform/read_file.hpp"
#include "core/util/text.hpp"

#include <fmt/format.h>

namespace brindle {

Result<Config> ConfigFile::reload() const {
  auto text = platform::read_file(path_, max_config_bytes);
  if (!text)
    return CoreError::config(fmt::format("reading {}: {}", path_.string(), text.error().display()));
  if (!is_valid_utf8(*text))
    return CoreError::config(
        fmt::format("reading {}: the file is not valid UTF-8 text", path_.string()));
  return parse_config(*text);
}

Result<void> ConfigFile::update(const std::function<void(Config&)>& change) {
  // Taken before the read, so read, change and write form one step. The mutex is not recursive:
  // `change` must not call update() on the same object.
  std::lock_guard lock(rewrite_);
  auto config = reload();
  if (!config)
    return config.error();
  change(*config);
  auto text = config_to_toml(*config);
  if (!text)
    return text.error();
  // A config.toml that BRINDLE_CONFIG places elsewhere keeps its mode, and a link keeps
  // pointing at the file it named.
  if (auto written = platform::write_file_atomically(path_, *text, {.preserve_existing = true});
      !written)
    return CoreError::config(
        fmt::format("writing {}: {}", path_.string(), written.error().display()));
  return {};
}

} // namespace brindle
