#pragma once

#include "core/result.hpp"
#include "core/util/time.hpp"

#include <optional>
#include <string>

namespace brindle {

struct StoredTokens {
  std::string access_token;
  std::string refresh_token;
  Timestamp expires_at;
  friend bool operator==(const StoredTokens&, const StoredTokens&) = default;
};

// The saved token set. Loading never fails (an unreadable file reads as none); saving reports its
// outcome so a sign-in can tell the user when nothing was stored; clearing treats a missing file
// as success and reports any other failure.
class TokenStore {
public:
  virtual ~TokenStore() = default;
  virtual std::optional<StoredTokens> load_tokens() = 0;
  virtual Result<void> save_tokens(const StoredTokens& tokens) = 0;
  virtual Result<void> clear_tokens() = 0;
};

// Yields an access token with more than 60 seconds of validity left, refreshing first if needed.
class TokenSource {
public:
  virtual ~TokenSource() = default;
  virtual Result<std::string> access_token() = 0;
};

} // namespace brindle
