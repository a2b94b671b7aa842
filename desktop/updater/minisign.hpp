#pragma once

#include "core/result.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// Minisign signatures, checked in process with libsodium: the legacy form (Ed25519 over the
// data) and the prehashed form (Ed25519 over the BLAKE2b-512 of the data), the key id, and the
// signature over the trusted comment.
namespace brindle::desktop::minisign {

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

struct Signature {
  bool prehashed = false;
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;
  std::array<unsigned char, 64> global_signature{};
};

// The key id as minisign shows it: 16 upper-case hex digits.
std::string key_id_text(const std::array<unsigned char, 8>& id);

// A public-key file: an "untrusted comment:" line, then the Base64 key line.
Result<PublicKey> parse_public_key_file(std::string_view text);
// The form the update settings hold: the whole public-key file in standard padded Base64.
Result<PublicKey> parse_public_key_setting(std::string_view base64);

// A .minisig file: untrusted comment, signature line, "trusted comment:" line, global signature.
Result<Signature> parse_signature_file(std::string_view text);

// Checks `data` against `signature` made with `key`: the key ids must match, the signature must
// cover the data and the global signature must cover signature + trusted comment.
Result<void> verify(const PublicKey& key, const Signature& signature, std::string_view data);

} // namespace brindle::desktop::minisign
