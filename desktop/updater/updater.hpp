#pragma once

#include "core/http/http_client.hpp"
#include "core/result.hpp"
#include "desktop/updater/minisign.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brindle::desktop {

struct UpdaterSettings {
  std::string endpoint;        // HTTPS address of the release manifest
  std::string pubkey;          // the minisign public-key file in standard Base64
  std::string target;          // this build's platform entry in the manifest
  std::string current_version; // the program's own version
  std::string ca_file;         // tests only: the one authority to trust
};

// The target name of this build: operating system and architecture joined by "-".
std::string_view build_target();

struct Update {
  std::string version; // normal form, without a leading "v"
  std::string url;
  std::string signature;
};

class Updater {
public:
  // Fails when the settings cannot work at all (no endpoint, not HTTPS, unusable key).
  static Result<Updater> create(UpdaterSettings settings);

  // None when the endpoint answers 204 or offers no newer version.
  Result<std::optional<Update>> check() const;
  // The package bytes, only once their signature has been verified against the key.
  Result<std::string> download(const Update& update) const;

private:
  Updater(UpdaterSettings settings, minisign::PublicKey key)
      : settings_(std::move(settings)), key_(key), http_(std::make_shared<HttpClient>()) {}
  UpdaterSettings settings_;
  minisign::PublicKey key_;
  // With the default limits: a server that stops answering ends the check or the download, one
  // that keeps sending, however slowly, does not.
  std::shared_ptr<HttpClient> http_;
};

// Writes the installer into a new folder that only this user can read, as an executable file.
// Fails for a package that is not an executable installer.
Result<std::filesystem::path> write_installer(std::string_view package, std::string_view url);

struct UpdateHooks {
  std::function<void(std::string_view line)> report; // one line of standard error
  std::function<void()> stop_service;                // ends every service, our child among them
  std::function<void()> exit_cleanup;                // the program's clean-up before it ends
  std::function<Result<void>(const std::filesystem::path& installer)> start_installer;
  std::function<void(int status)> exit_process; // ends the program; returns only in tests
};

// The whole once-per-start update: check, and when a newer version exists stop the service,
// download, verify, write and start the installer, then end the program with status 0.
void check_and_install_update(const UpdaterSettings& settings, const UpdateHooks& hooks);

} // namespace brindle::desktop
