/*
 * Checks the token store that keeps one set of tokens in a file, and the seal that encrypts it.
 * The store tests go from reading hand-written plain files, through sealed saves read back by a
 * second store, to failures, sign-out and a session the server ended. The seal tests cover how the
 * key file is made, shared and kept. Each test works in a temporary folder that holds both the
 * token file and the key, so stores and seals made separately on one folder share state through
 * its files alone.
 */
#include "core/auth/file_token_store.hpp"
#include "core/platform/seal.hpp"

#include "tests/core/auth/folder_seal.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

using namespace brindle;
using namespace std::chrono_literals;
using brindle::test::LogCapture;
using brindle::test::read_file;
using brindle::test::seal_in;
using brindle::test::TempDir;
using brindle::test::write_file;

namespace {

// The text must be a valid RFC 3339 time, as the result is dereferenced without a check.
Timestamp at(const char* text) {
  return *parse_rfc3339(text);
}

unsigned mode_of(const std::filesystem::path& path) {
  // Zeroed first, so a file that cannot be read gives mode 0 and fails a comparison with 0600.
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

} // namespace

// A file that is not sealed is still read, as JSON. Anything that does not give all three values
// yields no tokens rather than an error.
TEST(FileTokenStore, ReadsPlainTextByTheJsonRules) {
  const Timestamp t = at("2026-01-05T14:03:07Z");
  struct Case {
    std::string content;
    std::optional<StoredTokens> expected;
  };
  // Accepted are an object with its members in any order and unknown ones ignored, or an array of
  // the three values in order. An offset is converted, so 15:03:07+01:00 equals 14:03:07Z. An
  // empty refresh token is a value, a missing one is not. Refused are a repeated member, a wrong
  // type, text after the end, a byte that is not UTF-8, and content that starts like a sealed file
  // but does not open.
  const Case cases[] = {
      {R"({"access_token":"a","refresh_token":"","expires_at":"2026-01-05T14:03:07Z"})",
       StoredTokens{"a", "", t}},
      {" {\n \"expires_at\": \"2026-01-05T15:03:07+01:00\", \"scope\": [1, {}],\n"
       " \"refresh_token\": \"r\", \"access_token\": \"a\" }\n",
       StoredTokens{"a", "r", t}},
      {R"(["a","r","2026-01-05T14:03:07.123456789Z"])", StoredTokens{"a", "r", t + 123456789ns}},
      {R"({"access_token":"a","expires_at":"2026-01-05T14:03:07Z"})", std::nullopt},
      {R"({"access_token":"a","refresh_token":"r","expires_at":null})", std::nullopt},
      {R"({"access_token":"a","access_token":"b","refresh_token":"r","expires_at":"2026-01-05T14:03:07Z"})",
       std::nullopt},
      {R"({"access_token":1,"refresh_token":"r","expires_at":"2026-01-05T14:03:07Z"})",
       std::nullopt},
      {R"({"access_token":"a","refresh_token":"r","expires_at":"yesterday"})", std::nullopt},
      {R"({"access_token":"a","refresh_token":"r","expires_at":"2026-01-05T14:03:07Z"} x)",
       std::nullopt},
      {"{\"access_token\":\"\xff\",\"refresh_token\":\"r\",\"expires_at\":\"2026-01-05T14:03:"
       "07Z\"}",
       std::nullopt},
      {R"(["a","r"])", std::nullopt},
      {"", std::nullopt},
      {"brindle-sealed\x01 not really sealed", std::nullopt},
  };
  TempDir dir;
  FileTokenStore store(dir / "tokens.json", seal_in(dir.path()));
  EXPECT_EQ(store.load_tokens(), std::nullopt); // no file at all
  // One store meets all the contents in turn, so load_tokens must read the file on each call and
  // not answer from an earlier one.
  for (const auto& c : cases) {
    write_file(dir / "tokens.json", c.content);
    EXPECT_EQ(store.load_tokens(), c.expected) << c.content;
  }
}

TEST(FileTokenStore, SavesSealedCompactJsonThatLoadsBackExactly) {
  struct Case {
    Timestamp expires_at;
    std::string json_time;
  };
  // The fraction is left out when zero and otherwise takes as many groups of three digits as it
  // needs: 500 ms gives .500, while 1500 ns needs all nine digits, .000001500.
  const Case cases[] = {
      {at("2026-01-05T14:03:07Z"), "2026-01-05T14:03:07Z"},
      {at("2026-01-05T14:03:07Z") + 500ms, "2026-01-05T14:03:07.500Z"},
      {at("2026-01-05T14:03:07Z") + 1500ns, "2026-01-05T14:03:07.000001500Z"},
      {at("2026-01-05T14:03:07Z") + 123456789ns, "2026-01-05T14:03:07.123456789Z"},
  };
  TempDir dir;
  auto seal = seal_in(dir.path());
  FileTokenStore store(dir / "tokens.json", seal);
  for (const auto& c : cases) {
    StoredTokens tokens{"access-secret", "refresh-secret", c.expires_at};
    ASSERT_TRUE(store.save_tokens(tokens));
    auto content = read_file(dir / "tokens.json");
    EXPECT_TRUE(platform::UserSeal::is_sealed(content));
    // Both token values contain "secret", so this one search shows that neither is readable in the
    // file.
    EXPECT_EQ(content.find("secret"), std::string::npos);
    EXPECT_EQ(mode_of(dir / "tokens.json"), 0600u);
    EXPECT_EQ(*seal->unseal(content),
              R"({"access_token":"access-secret","refresh_token":"refresh-secret","expires_at":")" +
                  c.json_time + "\"}");
    // A store of its own (a later run of the service) reads it back to the nanosecond.
    EXPECT_EQ(FileTokenStore(dir / "tokens.json", seal_in(dir.path())).load_tokens(), tokens);
  }
}

TEST(FileTokenStore, PlainFileIsSealedAtTheNextSave) {
  TempDir dir;
  auto seal = seal_in(dir.path());
  FileTokenStore store(dir / "tokens.json", seal);
  // The unknown member "extra" is dropped by the load and save, and the time comes back in UTC:
  // 15:03:07+01:00 is written as 14:03:07Z.
  write_file(dir / "tokens.json", R"({"access_token":"a","refresh_token":"","extra":true,)"
                                  R"("expires_at":"2026-01-05T15:03:07+01:00"})");
  auto loaded = store.load_tokens();
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(store.save_tokens(*loaded));
  EXPECT_EQ(*seal->unseal(read_file(dir / "tokens.json")),
            R"({"access_token":"a","refresh_token":"","expires_at":"2026-01-05T14:03:07Z"})");
}

TEST(FileTokenStore, FailedSaveIsLoggedAndReported) {
  TempDir dir;
  LogCapture log;
  // The folder "missing" does not exist and the store does not create it, so the write fails
  // although sealing works.
  FileTokenStore store(dir / "missing" / "tokens.json", seal_in(dir.path()));
  auto saved = store.save_tokens({"a", "r", at("2026-01-05T14:03:07Z")});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), CoreError::Kind::Io);
  auto events = log.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_EQ(events[0].target, "brindled::secrets");
  EXPECT_EQ(events[0].message,
            "failed to persist tokens to " + (dir / "missing" / "tokens.json").string());
  ASSERT_EQ(events[0].fields.size(), 1u);
  EXPECT_EQ(events[0].fields[0].first, "err");

  // Sealing itself failing: the key file is damaged, so nothing is written.
  write_file(dir / "seal.key", "not a key");
  // A new seal object has to take the key from the damaged file, whatever the earlier one may
  // still hold in memory.
  FileTokenStore unsealable(dir / "tokens.json", seal_in(dir.path()));
  log.clear();
  EXPECT_FALSE(unsealable.save_tokens({"a", "r", at("2026-01-05T14:03:07Z")}));
  EXPECT_FALSE(std::filesystem::exists(dir / "tokens.json"));
  // The log was cleared after the first failure, so this one event belongs to the failed sealing.
  ASSERT_EQ(log.events().size(), 1u);
  EXPECT_EQ(log.events()[0].message, "failed to serialize tokens");
}

TEST(FileTokenStore, ClearTreatsOnlyAMissingFileAsDone) {
  TempDir dir;
  LogCapture log;
  FileTokenStore store(dir / "tokens.json", seal_in(dir.path()));
  // Nothing has been saved yet: clearing a file that is not there succeeds and, as checked below,
  // logs nothing.
  EXPECT_TRUE(store.clear_tokens());
  ASSERT_TRUE(store.save_tokens({"a", "r", at("2026-01-05T14:03:07Z")}));
  EXPECT_TRUE(store.clear_tokens());
  EXPECT_FALSE(std::filesystem::exists(dir / "tokens.json"));
  EXPECT_EQ(store.load_tokens(), std::nullopt);
  EXPECT_TRUE(log.events().empty());

  // Something that cannot be removed stays, and the caller hears of it.
  std::filesystem::create_directories(dir / "tokens.json" / "inside");
  // A directory with content now stands in the file's place. Removing it as a file fails even for
  // root, which taking away permissions would not ensure.
  auto cleared = store.clear_tokens();
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().kind(), CoreError::Kind::Io);
}

// Ending a session forgets only the set the server refused: one saved meanwhile by a sign-in
// stays. Whether the server ended it lasts until the user signs in or out.
TEST(FileTokenStore, EndingASessionForgetsOnlyTheRefusedSet) {
  TempDir dir;
  FileTokenStore store(dir / "tokens.json", seal_in(dir.path()));
  const StoredTokens refused{"a1", "r1", at("2026-01-05T14:03:07Z")};
  const StoredTokens newer{"a2", "r2", at("2026-01-05T15:03:07Z")};

  ASSERT_TRUE(store.save_tokens(newer));
  // The saved set differs from the refused one, so the call succeeds but neither removes the file
  // nor marks the session as ended.
  ASSERT_TRUE(store.end_session(refused));
  EXPECT_EQ(store.load_tokens(), newer);
  EXPECT_FALSE(store.session_ended());

  ASSERT_TRUE(store.save_tokens(refused));
  ASSERT_TRUE(store.end_session(refused));
  EXPECT_FALSE(std::filesystem::exists(dir / "tokens.json"));
  EXPECT_TRUE(store.session_ended());
  // Nothing left to end: still ended, by the server.
  ASSERT_TRUE(store.end_session(refused));
  EXPECT_TRUE(store.session_ended());

  ASSERT_TRUE(store.save_tokens(newer)); // signed in again
  EXPECT_FALSE(store.session_ended());
  ASSERT_TRUE(store.end_session(newer));
  // The file is already gone here, yet clearing still has to reset the mark that the server ended
  // the session.
  ASSERT_TRUE(store.clear_tokens()); // signed out by the user
  EXPECT_FALSE(store.session_ended());
}

TEST(UserSeal, OneKeyPerFolderMadeOnceAndKeptPrivate) {
  TempDir dir;
  // Many first uses at once, as concurrent saves at the first sign-in would be.
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes to an element of its own and needs no lock.
  // Each also makes its own seal, which leaves the folder as the one thing they share.
  std::vector<std::string> sealed(8);
  for (std::size_t i = 0; i < sealed.size(); ++i)
    threads.emplace_back(
        [&, i] { sealed[i] = *seal_in(dir.path())->seal("text " + std::to_string(i)); });
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(mode_of(dir / "seal.key"), 0600u);
  auto later = seal_in(dir.path());
  // A later seal opens all eight texts, which works only if every thread ended up with the same
  // key; a thread that had kept a key of its own would fail here.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    auto plain = later->unseal(sealed[i]);
    ASSERT_TRUE(plain) << plain.error().display();
    EXPECT_EQ(*plain, "text " + std::to_string(i));
  }
  // Sealing the same text twice gives different bytes, so sealed files cannot be compared to see
  // whether their content is equal.
  EXPECT_NE(*later->seal("same"), *later->seal("same"));

  TempDir other;
  EXPECT_FALSE(seal_in(other.path())->unseal(sealed[0]));
  EXPECT_FALSE(std::filesystem::exists(other / "seal.key")); // opening never makes a key
  auto tampered = sealed[0];
  // Flipping one bit of the last byte is enough for the whole text to be refused, not opened with
  // a changed character.
  tampered.back() ^= 1;
  EXPECT_FALSE(later->unseal(tampered));
  EXPECT_FALSE(later->unseal(sealed[0].substr(0, 30)));
  // The seal itself refuses plain text; accepting an unsealed file is the store's decision.
  EXPECT_FALSE(later->unseal("{\"plain\":1}"));
}

TEST(UserSeal, KeyKeptInTheSecretServiceIsNeverReplaced) {
  TempDir dir;
  // The key file can hold this marker instead of a key. Writing a new key over it would make
  // everything sealed with the real one unreadable, so sealing fails and the file stays as it is.
  write_file(dir / "seal.key", "secret-service\n");
  auto seal = seal_in(dir.path()); // as in a run that cannot reach the Secret Service
  auto sealed = seal->seal("x");
  ASSERT_FALSE(sealed);
  EXPECT_NE(sealed.error().display().find("Secret Service"), std::string::npos);
  EXPECT_EQ(read_file(dir / "seal.key"), "secret-service\n");
}
