/*
 * Looks for a newer release, downloads it, checks its signature and hands it over to be installed.
 * check_and_install_update drives the steps in order: Updater::create validates the settings,
 * check fetches the manifest and picks this target's entry, download returns the package bytes
 * once minisign::verify accepts them, and write_installer puts them in a private temporary folder.
 * The package is held in memory until then, so write_installer receives only verified bytes on
 * this path. A failure before the installer is started is reported through the hooks and ends the
 * run early.
 */
#include "desktop/updater/updater.hpp"

#include "core/http/http_status.hpp"
#include "desktop/updater/base64.hpp"
#include "desktop/updater/release_manifest.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

namespace brindle::desktop {
namespace {

constexpr std::string_view user_agent = "brindle-desktop/" BRINDLE_VERSION;

// A manifest holds a few hundred bytes per platform. A package is read whole into memory before its
// signature is checked, so it is bounded too, well above any installer of this program.
constexpr std::size_t max_manifest_bytes = 1024 * 1024;
constexpr std::size_t max_package_bytes = std::size_t{1} << 30;

// A GET over HTTPS alone, with the updater's own User-Agent; the answer's bytes are kept as sent.
HttpRequest release_request(const std::string& url, std::string_view accept, std::size_t max_bytes,
                            const std::string& ca_file) {
  HttpRequest request = HttpRequest::get(url);
  request.headers = {fmt::format("Accept: {}", accept), fmt::format("User-Agent: {}", user_agent)};
  request.https_only = true;
  // The package signature covers the exact bytes, so a body decoded or converted on the way would
  // fail to verify.
  request.raw_body = true;
  request.max_answer_bytes = max_bytes;
  request.ca_file = ca_file;
  return request;
}

// The package's file name from the last segment of its address when that is a plain name.
std::string installer_name(std::string_view url) {
  // Query and fragment are cut first, since either may contain a slash: "/a/app.run?x=/y" gives
  // "app.run".
  auto path = url.substr(0, url.find_first_of("?#"));
  auto name = path.substr(path.rfind('/') + 1);
  // The name becomes part of a path, so a leading dot (".." included), separators and percent
  // escapes are refused. An address ending in "/" leaves an empty name, which gets the fixed name
  // too.
  const bool plain = !name.empty() && name[0] != '.' && name.size() <= 128 &&
                     name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                            "0123456789._-") == std::string_view::npos;
  return plain ? std::string(name) : "brindle-installer";
}

} // namespace

std::string_view build_target() {
#if defined(_WIN32)
  return "windows-x86_64";
#elif defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

Result<Updater> Updater::create(UpdaterSettings settings) {
  if (settings.endpoint.empty())
    return CoreError::io("no update endpoint is configured");
  if (settings.endpoint.rfind("https://", 0) != 0)
    return CoreError::io("the update endpoint must be an https address: " + settings.endpoint);
  if (settings.pubkey.empty())
    return CoreError::io("no update public key is configured");
  auto key = minisign::parse_public_key_setting(settings.pubkey);
  if (!key)
    return key.error();
  // check dereferences the parse of this same text without testing it, so a malformed version has
  // to be stopped here.
  if (!parse_semver(settings.current_version))
    return CoreError::io("the current version is not a semantic version: " +
                         settings.current_version);
  return Updater(std::move(settings), *key);
}

Result<std::optional<Update>> Updater::check() const {
  auto response = http_->send(release_request(settings_.endpoint, "application/json",
                                              max_manifest_bytes, settings_.ca_file));
  if (!response)
    return response.error();
  // 204 lies inside the success range accepted below but brings no manifest to parse, so it is
  // handled first.
  if (response->status == 204)
    return std::optional<Update>{};
  if (response->status < 200 || response->status > 299)
    return CoreError::http("the release manifest request failed with status: " +
                           status_with_reason(response->status));
  auto manifest = parse_release_manifest(response->body);
  if (!manifest)
    return manifest.error();
  // An equal or older version counts as no update, so a manifest cannot lead back to an earlier
  // release. Build metadata is ignored: 1.2.0+5 is not newer than 1.2.0+4.
  if (compare_semver(manifest->version, *parse_semver(settings_.current_version)) <= 0)
    return std::optional<Update>{};
  // Looked up after the version test, so a manifest without this target is an error only when it
  // offers something newer.
  const auto entry = manifest->platforms.find(settings_.target);
  if (entry == manifest->platforms.end())
    return CoreError::json(
        fmt::format("the release manifest has no entry for target {}", settings_.target));
  return std::optional<Update>{
      Update{manifest->version.to_string(), entry->second.url, entry->second.signature}};
}

Result<std::string> Updater::download(const Update& update) const {
  // The signature is read before the download, so a broken one costs no transfer.
  const auto sig_file = base64_decode(update.signature);
  if (!sig_file)
    return CoreError::io("the update signature is not Base64");
  auto signature = minisign::parse_signature_file(
      std::string_view(reinterpret_cast<const char*>(sig_file->data()), sig_file->size()));
  if (!signature)
    return signature.error();

  auto response = http_->send(release_request(update.url, "application/octet-stream",
                                              max_package_bytes, settings_.ca_file));
  if (!response)
    return response.error();
  if (response->status < 200 || response->status > 299)
    return CoreError::http("Download request failed with status: " +
                           status_with_reason(response->status));
  if (auto ok = minisign::verify(key_, *signature, response->body); !ok)
    return ok.error();
  return std::move(response->body);
}

Result<std::filesystem::path> write_installer(std::string_view package, std::string_view url) {
  // The literal is split because E is a hex digit and would otherwise be read as part of the \x7f
  // escape. For a package shorter than a marker, substr returns what there is, so the comparison
  // fails without throwing.
  if (!(package.substr(0, 4) == "\x7f"
                                "ELF" ||
        package.substr(0, 2) == "#!"))
    return CoreError::io("the update package is not an executable installer");
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec)
    base = "/tmp";
  std::string folder = (base / "brindle-update-XXXXXX").string();
  // mkdtemp replaces the X's in place, so afterwards `folder` holds the real name. The folder is
  // new on each run, so the file cannot meet one left by an earlier update.
  if (!::mkdtemp(folder.data()))
    return CoreError::from_errno(errno); // mode 0700
  const auto path = std::filesystem::path(folder) / installer_name(url);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0)
    return CoreError::from_errno(errno);
  // write may take fewer bytes than it was given, so the loop advances by what was taken and
  // retries a call that a signal interrupted.
  for (std::size_t done = 0; done < package.size();) {
    const ssize_t n = ::write(fd, package.data() + done, package.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      // close may overwrite errno, so the cause is saved first.
      const int err = errno;
      ::close(fd);
      return CoreError::from_errno(err);
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close. The file must also be closed before it
  // is started, as Linux refuses to execute a file that is open for writing.
  if (::close(fd) != 0)
    return CoreError::from_errno(errno);
  return path;
}

void check_and_install_update(const UpdaterSettings& settings, const UpdateHooks& hooks) {
  auto updater = Updater::create(settings);
  if (!updater)
    return hooks.report("updater unavailable: " + updater.error().display());
  auto update = updater->check();
  if (!update)
    return hooks.report("update check failed: " + update.error().display());
  // The outer Result was tested above; the inner optional is empty when there is nothing to
  // install.
  if (!*update)
    return hooks.report("Brindle is up to date");
  hooks.report("update " + (*update)->version + " available; installing\u2026");

  hooks.stop_service();

  auto package = updater->download(**update);
  if (!package)
    return hooks.report("update install failed: " + package.error().display());
  auto installer = write_installer(*package, (*update)->url);
  if (!installer)
    return hooks.report("update install failed: " + installer.error().display());
  // Clean-up waits until the installer is on disk, so a failed download or write returns without
  // it.
  hooks.exit_cleanup();
  if (auto started = hooks.start_installer(*installer); !started)
    hooks.report("update install failed: " + started.error().display());
  hooks.exit_process(0);
}

} // namespace brindle::desktop
