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
  // The server refused the refresh token of `refused` for good (revoked, expired): forgets that
  // set, and remembers until the next save or clear that the server ended the session. A set
  // saved meanwhile (a sign-in that just finished) is not `refused` and stays.
  virtual Result<void> end_session(const StoredTokens& refused) = 0;
  // Whether the last set was forgotten by end_session, not signed out by the user or never made.
  virtual bool session_ended() = 0;
};

// Yields an access token with more than 60 seconds of validity left, refreshing first if needed.
class TokenSource {
public:
  virtual ~TokenSource() = default;
  virtual Result<std::string> access_token() = 0;
  // The server refused `rejected` although it had time left here: a token to try instead. A
  // source that cannot refresh has no better one than what access_token hands out, and a caller
  // given the rejected token again does not try it again.
  virtual Result<std::string> token_after_rejection(const std::string& rejected) {
    (void)rejected;
    return access_token();
  }
};

} // namespace brindle
