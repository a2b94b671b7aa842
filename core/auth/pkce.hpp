#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brindle {

// URL-safe Base64 (RFC 4648 section 5) without "=" padding.
std::string base64url_no_padding(std::string_view bytes);

// `byte_count` bytes from the operating system's secure random source, encoded as above.
// Throws std::runtime_error("OS CSPRNG unavailable") when there is no usable source.
std::string random_token(std::size_t byte_count);

struct PkcePair {
  std::string verifier;
  std::string challenge;
};

// S256: the challenge is the encoded SHA-256 digest of the verifier's text.
std::string pkce_challenge(std::string_view verifier);
PkcePair pkce_pair();

} // namespace brindle
