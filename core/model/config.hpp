#pragma once

#include "core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brindle {

struct RepoConfig {
  std::string full_name; // "owner/name", not checked here
  std::filesystem::path path;
  std::string base_branch = "main";
  friend bool operator==(const RepoConfig&, const RepoConfig&) = default;
};

// The content of config.toml. Defaults apply only to absent keys.
struct Config {
  std::string server_url;
  std::string user;
  std::uint64_t poll_interval_secs = 15;
  std::string bind = "127.0.0.1:48710";
  std::vector<RepoConfig> repos;
  friend bool operator==(const Config&, const Config&) = default;
};

// Reads config.toml. Unknown keys are ignored; the first fault in document order fails the read
// with a Config error whose text shows the place (line, column, the offending line) when known.
Result<Config> parse_config(std::string_view text);

// The most a configuration file may hold; one larger is no configuration a person wrote.
inline constexpr std::size_t max_config_bytes = 1024 * 1024;
// The whole file text, always with all five keys in a fixed layout; comments and unknown keys of
// the file that was read are not kept. Fails only for a path that is not valid UTF-8.
Result<std::string> config_to_toml(const Config& config);
// Replaces every entry with the same full_name (byte for byte) by `entry`, appended at the end.
void upsert_repo_config(Config& config, RepoConfig entry);

} // namespace brindle
