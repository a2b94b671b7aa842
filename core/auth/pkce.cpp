/*
 * Makes the random texts and the PKCE pair for the sign-in, all encoded as unpadded URL-safe
 * Base64 through libsodium.
 */
#include "core/auth/pkce.hpp"

#include <sodium.h>
#include <stdexcept>
#include <vector>

namespace brindle {

std::string base64url_no_padding(std::string_view bytes) {
  constexpr int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  // The length from libsodium includes the terminating NUL: 32 bytes need 44, and 43 characters
  // remain after the resize.
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), variant);
  out.resize(out.size() - 1); // the terminating NUL
  return out;
}

std::string random_token(std::size_t byte_count) {
  // Repeated calls are fine: libsodium returns 1 when already initialised, and only a negative
  // value is a failure.
  if (sodium_init() < 0)
    throw std::runtime_error("OS CSPRNG unavailable");
  std::string bytes(byte_count, '\0');
  randombytes_buf(bytes.data(), bytes.size());
  return base64url_no_padding(bytes);
}

std::string pkce_challenge(std::string_view verifier) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()),
                     verifier.size());
  return base64url_no_padding({reinterpret_cast<const char*>(digest), sizeof digest});
}

PkcePair pkce_pair() {
  // 32 bytes encode to 43 characters, the shortest verifier PKCE allows.
  auto verifier = random_token(32);
  auto challenge = pkce_challenge(verifier);
  return {std::move(verifier), std::move(challenge)};
}

} // namespace brindle
