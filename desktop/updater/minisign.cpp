/*
 * Reads minisign public keys and signatures and checks data against them with Ed25519. The parsers
 * split the text into lines, decode the Base64 ones and cut them into fixed-size fields, so verify
 * works on fields whose lengths are already settled. Parsing proves nothing about authenticity: a
 * signature's trusted comment may be relied on only after verify has succeeded. Failures come back
 * as error results with a text.
 */
#include "desktop/updater/minisign.hpp"

#include "core/util/text.hpp"
#include "desktop/updater/base64.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <sodium.h>
#include <vector>

namespace brindle::desktop::minisign {
namespace {

constexpr std::string_view untrusted_lead = "untrusted comment:";
// Unlike the untrusted lead, this one includes the space, so the comment stored from it starts at
// its first real character.
constexpr std::string_view trusted_lead = "trusted comment: ";

CoreError bad(std::string text) {
  return CoreError::io(std::move(text));
}

// Lines of a key or signature file; a "\r" before "\n" is dropped, a last empty line ignored,
// and so is a "\r" that ends the file.
std::vector<std::string_view> file_lines(std::string_view text) {
  auto lines = split_lines(text);
  // Handles a file that ends in "\r" with no "\n" after it, which would otherwise spoil the last
  // line's strict Base64.
  if (!lines.empty() && lines.back().ends_with('\r'))
    lines.back().remove_suffix(1);
  return lines;
}

} // namespace

std::string key_id_text(const std::array<unsigned char, 8>& id) {
  // Minisign stores the id little-endian and prints it as one number.
  std::string out;
  // Runs from the last byte to the first: 01 02 03 04 05 06 07 08 prints as 0807060504030201.
  for (int i = 7; i >= 0; --i)
    out += fmt::format("{:02X}", id[static_cast<std::size_t>(i)]);
  return out;
}

Result<PublicKey> parse_public_key_file(std::string_view text) {
  const auto lines = file_lines(text);
  if (lines.size() < 2 || lines[0].substr(0, untrusted_lead.size()) != untrusted_lead)
    return bad("invalid public key: expected an untrusted comment line and a key line");
  const auto raw = base64_decode(lines[1]);
  // The 42 bytes are 2 algorithm letters, 8 of key id and 32 of key, which is where the offsets 2
  // and 10 below come from.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return bad("invalid public key: the key line is not an Ed25519 minisign key");
  PublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

Result<PublicKey> parse_public_key_setting(std::string_view base64) {
  // The setting is the entire key file in Base64, so the key line inside it gets decoded a second
  // time by the file parser.
  const auto file = base64_decode(base64);
  if (!file)
    return bad("invalid public key: not Base64");
  return parse_public_key_file(
      std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

Result<Signature> parse_signature_file(std::string_view text) {
  const auto lines = file_lines(text);
  if (lines.size() < 4 || lines[0].substr(0, untrusted_lead.size()) != untrusted_lead ||
      lines[2].substr(0, trusted_lead.size()) != trusted_lead)
    return bad("invalid signature: expected the four lines of a minisign signature");
  const auto raw = base64_decode(lines[1]);
  // The 74 bytes are 2 letters, 8 of key id and 64 of signature. "Ed" signs the data itself, "ED"
  // a hash of it.
  if (!raw || raw->size() != 74 || (*raw)[0] != 'E' || ((*raw)[1] != 'd' && (*raw)[1] != 'D'))
    return bad("invalid signature: unsupported signature algorithm or length");
  const auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64)
    return bad("invalid signature: malformed global signature");
  Signature sig;
  sig.prehashed = (*raw)[1] == 'D';
  std::copy_n(raw->begin() + 2, 8, sig.key_id.begin());
  std::copy_n(raw->begin() + 10, 64, sig.signature.begin());
  sig.trusted_comment = std::string(lines[2].substr(trusted_lead.size()));
  std::copy_n(global->begin(), 64, sig.global_signature.begin());
  return sig;
}

Result<void> verify(const PublicKey& key, const Signature& sig, std::string_view data) {
  if (sodium_init() < 0)
    return bad("the crypto library could not be initialised");
  // Matching ids only show that the right key was picked and give a clearer error than a failed
  // check; the proof comes from the signatures below.
  if (sig.key_id != key.key_id)
    return bad(fmt::format("signature key id {} does not match public key id {}",
                           key_id_text(sig.key_id), key_id_text(key.key_id)));
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  int rc;
  if (sig.prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    // The prehashed form signs the unkeyed 64-byte BLAKE2b digest, so another digest length would
    // make valid signatures fail.
    crypto_generichash(digest, sizeof digest, bytes, data.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(sig.signature.data(), digest, sizeof digest, key.key.data());
  } else {
    rc = crypto_sign_verify_detached(sig.signature.data(), bytes, data.size(), key.key.data());
  }
  if (rc != 0)
    return bad("signature verification failed");
  // The global signature covers the 64 signature bytes followed by the comment text without its
  // lead. This ties the comment to this one signature, so a changed comment, or one taken from
  // another signature, is refused.
  std::vector<unsigned char> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0)
    return bad("the trusted comment's signature does not verify");
  return {};
}

} // namespace brindle::desktop::minisign
