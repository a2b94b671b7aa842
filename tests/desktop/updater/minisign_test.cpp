/*
 * Puts real minisign output through the whole verification path: the public key setting is parsed,
 * then the signature text, and both are used to verify the data. The fixture makes a new key and
 * package for every test, and the refusal tests change one input at a time and look at which error
 * comes back.
 */
#include "desktop/updater/minisign.hpp"
#include "tests/desktop/updater/minisign_support.hpp"

#include <gtest/gtest.h>

namespace minisign = brindle::desktop::minisign;

namespace {

// Stops at the first stage that fails and passes its error on, so the message tells whether the
// key, the signature text or the verification was at fault.
brindle::Result<void> check(const MinisignKey& key, const std::string& sig_text,
                            const std::string& data) {
  auto pub = minisign::parse_public_key_setting(key.pub_setting());
  if (!pub)
    return pub.error();
  auto sig = minisign::parse_signature_file(sig_text);
  if (!sig)
    return sig.error();
  return minisign::verify(*pub, *sig, data);
}

// Counts lines from 0 and keeps the line feed: in "a\nb\nc\n" index 1 starts at 2, the next line
// feed is at 3, so one character is replaced. The text must have that many lines.
std::string replace_line(std::string text, std::size_t index, const std::string& line) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i)
    start = text.find('\n', start) + 1;
  return text.replace(start, text.find('\n', start) - start, line);
}

} // namespace

class Minisign : public ::testing::Test {
protected:
  // Stays ahead of the other members, which are initialized in order of declaration and put their
  // files in this folder.
  TempDir dir;
  MinisignKey key = MinisignKey::generate(dir, "release");
  std::string package = std::string("#!/bin/sh\necho installing\n") + std::string(70000, 'x');
  std::filesystem::path file = dir.write("brindle-installer", package);
};

TEST_F(Minisign, AcceptsPrehashedAndLegacySignaturesOfTheTool) {
  // The id reads as the tool prints it in the key file's comment (a number in hex, so without
  // leading zeros).
  const auto pub = minisign::parse_public_key_setting(key.pub_setting());
  ASSERT_TRUE(pub);
  std::string id = minisign::key_id_text(pub->key_id);
  // "00A1" becomes "A1". An id of zeros alone would give npos, and the size() - 1 limit then keeps
  // its last digit.
  id.erase(0, std::min(id.find_first_not_of('0'), id.size() - 1));
  EXPECT_NE(read_file(key.pub).find("minisign public key " + id + "\n"), std::string::npos) << id;
  for (bool legacy : {false, true}) {
    const std::string sig = key.sign(file, legacy, "release 1.0.0");
    auto parsed = minisign::parse_signature_file(sig);
    ASSERT_TRUE(parsed) << parsed.error().display();
    EXPECT_EQ(parsed->prehashed, !legacy);
    EXPECT_EQ(parsed->trusted_comment, "release 1.0.0");
    auto ok = check(key, sig, package);
    EXPECT_TRUE(ok) << (legacy ? "legacy: " : "prehashed: ") << ok.error().display();
  }
}

TEST_F(Minisign, RefusesTamperedDataSignaturesAndKeys) {
  const std::string sig = key.sign(file);
  const MinisignKey other = MinisignKey::generate(dir, "other");
  std::string flipped = package;
  // Changes a single bit and leaves the length as it was.
  flipped[flipped.size() / 2] ^= 0x01;

  struct Case {
    const char* what;
    const MinisignKey& key;
    std::string sig;
    std::string data;
    std::string error_part;
  };
  const Case cases[] = {
      {"flipped package byte", key, sig, flipped, "signature verification failed"},
      {"truncated package", key, sig, package.substr(1), "signature verification failed"},
      {"another key", other, sig, package, "does not match public key id"},
      {"edited trusted comment", key, replace_line(sig, 2, "trusted comment: release 9.9.9"),
       package, "trusted comment"},
      {"garbage", key, "not a signature at all", package, "invalid signature"},
      {"signature line garbage", key, replace_line(sig, 1, "RUQ!!!"), package, "invalid signature"},
  };
  for (const auto& c : cases) {
    auto result = check(c.key, c.sig, c.data);
    ASSERT_FALSE(result) << c.what;
    EXPECT_NE(result.error().display().find(c.error_part), std::string::npos)
        << c.what << ": " << result.error().display();
  }
}

TEST_F(Minisign, RefusesMalformedPublicKeySettings) {
  const std::string file_text = read_file(key.pub);
  // The last setting has the right size, 2 + 40 = 42 bytes, so its length cannot be what gets it
  // refused. The key line before it is too short.
  for (const std::string& bad :
       {std::string(""), std::string("not base64!"), MinisignKey::base64("just one line\n"),
        MinisignKey::base64(replace_line(file_text, 1, "RWQAAAA=")),
        // a key of another algorithm
        MinisignKey::base64(
            replace_line(file_text, 1, MinisignKey::base64("Xd" + std::string(40, 'k'))))})
    EXPECT_FALSE(minisign::parse_public_key_setting(bad)) << bad;
}
