/*
 * Turns the JSON text of a release manifest into a ReleaseManifest, stopping at the first required
 * field that is absent or of the wrong type. The version must pass parse_semver, while the notes
 * and the date are optional and are left out when they are not text. One malformed platform entry
 * fails the whole manifest, even when it belongs to another target.
 */
#include "desktop/updater/release_manifest.hpp"

#include <nlohmann/json.hpp>

namespace brindle::desktop {

Result<ReleaseManifest> parse_release_manifest(std::string_view text) {
  // The `false` turns parse exceptions off: bad JSON comes back as a discarded value, tested next.
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object())
    return CoreError::json("the release manifest is not a JSON object");
  ReleaseManifest manifest;
  const auto version = json.find("version");
  if (version == json.end() || !version->is_string())
    return CoreError::json("the release manifest has no `version` text");
  auto parsed = parse_semver(version->get<std::string>());
  if (!parsed)
    return CoreError::json("the release manifest's version is not a semantic version: " +
                           version->get<std::string>());
  manifest.version = std::move(*parsed);
  for (auto [key, field] :
       {std::pair{"notes", &manifest.notes}, {"pub_date", &manifest.pub_date}}) {
    const auto it = json.find(key);
    if (it != json.end() && it->is_string())
      *field = it->get<std::string>();
  }
  const auto platforms = json.find("platforms");
  if (platforms == json.end() || !platforms->is_object())
    return CoreError::json("the release manifest has no `platforms` object");
  for (const auto& [target, entry] : platforms->items()) {
    // `find` on a value that is not an object returns end(), so both lookups can run before
    // is_object() is tested.
    const auto url = entry.find("url");
    const auto signature = entry.find("signature");
    if (!entry.is_object() || url == entry.end() || !url->is_string() || signature == entry.end() ||
        !signature->is_string())
      return CoreError::json("the release manifest's entry for " + target +
                             " needs `url` and `signature` texts");
    manifest.platforms[target] = {url->get<std::string>(), signature->get<std::string>()};
  }
  return manifest;
}

} // namespace brindle::desktop
