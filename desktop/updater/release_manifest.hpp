#pragma once

#include "core/result.hpp"
#include "desktop/updater/semver.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace brindle::desktop {

struct ReleasePlatform {
  std::string url;       // where the package is downloaded from
  std::string signature; // the whole .minisig file in standard Base64
};

// The release manifest that the update endpoint serves.
struct ReleaseManifest {
  SemVer version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::map<std::string, ReleasePlatform> platforms; // by target, e.g. "linux-x86_64"
};

// Fails with a Json error naming what is missing or malformed.
Result<ReleaseManifest> parse_release_manifest(std::string_view text);

} // namespace brindle::desktop
