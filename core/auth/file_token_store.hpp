#pragma once

#include "core/auth/token_store.hpp"
#include "core/platform/seal.hpp"

#include <filesystem>
#include <memory>
#include <mutex>

namespace brindle {

// The token set in one file, `tokens.json` of the state folder, sealed for the current user.
// Every call goes to the file; nothing of the set is kept in memory, only whether the server
// ended the last session.
//
// Reading accepts the sealed form and plain JSON text: an object with `access_token`,
// `refresh_token` and `expires_at` (RFC 3339, any offset) in any order, other keys ignored, or an
// array of the three. Anything else reads as none. Writing replaces the file atomically (mode
// 0600) with the sealed compact JSON.
class FileTokenStore : public TokenStore {
public:
  // A sealed token pair is a few kilobytes; a file larger than this holds none.
  static constexpr std::size_t max_file_bytes = 1024 * 1024;

  // Seals with a UserSeal whose key lives beside the file.
  explicit FileTokenStore(std::filesystem::path path);
  FileTokenStore(std::filesystem::path path, std::shared_ptr<platform::UserSeal> seal);

  const std::filesystem::path& path() const { return path_; }

  std::optional<StoredTokens> load_tokens() override;
  // Failures are logged (target brindled::secrets) and returned.
  Result<void> save_tokens(const StoredTokens& tokens) override;
  // A missing file counts as cleared.
  Result<void> clear_tokens() override;
  // A failure to delete is logged (target brindled::secrets) and returned.
  Result<void> end_session(const StoredTokens& refused) override;
  bool session_ended() override;

private:
  std::filesystem::path path_;
  std::shared_ptr<platform::UserSeal> seal_;
  // Saving, clearing and ending are one at a time, so that ending a session compares and deletes
  // without a save slipping in between. Loading needs no lock: every save replaces the file whole.
  std::mutex mutex_;
  bool session_ended_ = false;
};

} // namespace brindle
