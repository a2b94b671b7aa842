/*
 * Keeps the token set as sealed JSON in one file and reads it back from either the sealed or the
 * plain form. Saving, clearing, ending a session and asking whether it ended take mutex_, which
 * also guards the session_ended_ flag. Loading takes no lock, and end_session relies on that: it
 * loads while already holding this non-recursive mutex.
 */
#include "core/auth/file_token_store.hpp"

#include "core/log.hpp"
#include "core/platform/atomic_file.hpp"
#include "core/platform/read_file.hpp"
#include "core/util/json.hpp"
#include "core/util/text.hpp"

#include <fmt/format.h>
#include <system_error>

namespace brindle {

constexpr auto json_record(json::For<StoredTokens>) {
  return json::record("StoredTokens", json::required("access_token", &StoredTokens::access_token),
                      json::required("refresh_token", &StoredTokens::refresh_token),
                      json::required("expires_at", &StoredTokens::expires_at));
}

namespace {
constexpr std::string_view log_target = "brindled::secrets";
} // namespace

// The path is copied into the delegated constructor, not moved, because parent_path() reads it in
// the same argument list and the evaluation order there is unspecified.
FileTokenStore::FileTokenStore(std::filesystem::path path)
    : FileTokenStore(path, std::make_shared<platform::UserSeal>(path.parent_path())) {}

FileTokenStore::FileTokenStore(std::filesystem::path path, std::shared_ptr<platform::UserSeal> seal)
    : path_(std::move(path)), seal_(std::move(seal)) {}

std::optional<StoredTokens> FileTokenStore::load_tokens() {
  auto content = platform::read_file(path_, max_file_bytes);
  if (!content)
    return std::nullopt;
  std::string text;
  if (platform::UserSeal::is_sealed(*content)) {
    auto plain = seal_->unseal(*content);
    if (!plain)
      return std::nullopt;
    text = std::move(*plain);
  } else {
    text = std::move(*content);
  }
  // Applies to both forms, so the JSON reader never gets malformed UTF-8.
  if (!is_valid_utf8(text))
    return std::nullopt;
  auto tokens = json::read<StoredTokens>(text);
  if (!tokens)
    return std::nullopt;
  return std::move(*tokens);
}

Result<void> FileTokenStore::save_tokens(const StoredTokens& tokens) {
  std::lock_guard lock(mutex_);
  auto sealed = seal_->seal(json::write(tokens));
  if (!sealed) {
    log::warn(log_target, "failed to serialize tokens",
              {log::display("err", sealed.error().display())});
    return sealed.error();
  }
  auto written = platform::write_file_atomically(path_, *sealed, {.secret = true});
  if (!written) {
    log::warn(log_target,
              fmt::format("failed to persist tokens to {}", sanitize_utf8(path_.string())),
              {log::display("err", written.error().display())});
    return written.error();
  }
  // Reached only after the file was written; a failed save leaves the flag as it was.
  session_ended_ = false;
  return {};
}

Result<void> FileTokenStore::clear_tokens() {
  std::lock_guard lock(mutex_);
  session_ended_ = false;
  std::error_code ec;
  // Removing a missing file sets no error code, so it ends as success.
  std::filesystem::remove(path_, ec);
  if (ec)
    return CoreError::from_error_code(ec);
  return {};
}

Result<void> FileTokenStore::end_session(const StoredTokens& refused) {
  std::lock_guard lock(mutex_);
  // All three fields are compared. A missing or unreadable file also differs from `refused`, so
  // the call then succeeds without setting the flag.
  if (load_tokens() != refused)
    return {};
  std::error_code ec;
  std::filesystem::remove(path_, ec);
  if (ec) {
    log::warn(log_target,
              fmt::format("failed to remove refused tokens from {}", sanitize_utf8(path_.string())),
              {log::display("err", CoreError::from_error_code(ec).display())});
    return CoreError::from_error_code(ec);
  }
  session_ended_ = true;
  return {};
}

bool FileTokenStore::session_ended() {
  std::lock_guard lock(mutex_);
  return session_ended_;
}

} // namespace brindle
