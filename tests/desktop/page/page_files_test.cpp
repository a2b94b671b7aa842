/*
 * Looks up page files in a table built into the program, where each record holds a key and a
 * compressed body. The fixture folder on disk is the reference: its files, their names and the
 * hashes of its scripts are compared with what the generated table gives back. Other tests use a
 * small hand-made table for broken bodies, the plain mapping of request paths and content types,
 * and a run of the generator itself on a folder with many files.
 */
#include "core/platform/process.hpp"
#include "desktop/page/page_files.hpp"
#include "tests/support/scratch.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <sodium.h>

using brindle::test::read_file;
using brindle::test::TempDir;

using namespace brindle::desktop;

namespace brindle::desktop::test {
const PageFilesTable& fixture_page_files(); // generated from tests/desktop/fixture_page
}
using brindle::desktop::test::fixture_page_files;

namespace {
const std::filesystem::path fixture_dir = BRINDLE_SOURCE_DIR "/tests/desktop/fixture_page";
}

TEST(PageFiles, EveryFileComesBackByteForByte) {
  std::vector<std::string> keys;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(fixture_dir)) {
    if (!entry.is_regular_file())
      continue;
    // Keys are the path below the folder with forward slashes and a leading one, such as
    // "/_app/version.json".
    const auto key = "/" + std::filesystem::relative(entry.path(), fixture_dir).generic_string();
    keys.push_back(key);
    const auto bytes = page_file(fixture_page_files(), key);
    ASSERT_TRUE(bytes) << key;
    EXPECT_EQ(*bytes, read_file(entry.path())) << key;
  }
  // The directory iterator promises no order, so the keys are sorted before they are compared with
  // the table's.
  std::sort(keys.begin(), keys.end());
  std::vector<std::string> table_keys;
  for (const auto& r : fixture_page_files().records)
    table_keys.emplace_back(r.key);
  EXPECT_EQ(table_keys, keys) << "one record per file, in key order";
  // Stored compressed even where that is larger than the file itself.
  const auto& version =
      *std::find_if(fixture_page_files().records.begin(), fixture_page_files().records.end(),
                    [](auto& r) { return r.key == "/_app/version.json"; });
  EXPECT_NE(version.body.size(), read_file(fixture_dir / "_app/version.json").size());
}

TEST(PageFiles, FindsOnlyExactKeys) {
  // Near misses: other letter case, a missing or an extra slash, a folder, and a key that sorts
  // behind letters because of its '~'. "/" finds nothing here either, since turning it into
  // "/index.html" is the work of page_key_for_path.
  for (const char* key :
       {"/INDEX.html", "index.html", "/index.html/", "/_app/immutable/chunks/report.js", "/_app",
        "/", "", "/missing.js", "/~past-the-last-key"})
    EXPECT_FALSE(page_file(fixture_page_files(), key)) << key;
}

TEST(PageFiles, BrokenStreamsGiveNoFile) {
  static constexpr unsigned char garbage[] = {0xff, 0xff, 0xff, 0x00};
  static constexpr unsigned char empty_stream_and_more[] = {0x06, 0x41}; // an empty stream + 1 byte
  static constexpr PageFileRecord records[] = {{"/a", garbage}, {"/b", empty_stream_and_more}};
  // The second body decodes properly but has a byte left over, so a lookup must also check that
  // the stream ends where the body does.
  const PageFilesTable table{records, {}};
  EXPECT_FALSE(page_file(table, "/a"));
  EXPECT_FALSE(page_file(table, "/b"));
}

TEST(PageFiles, ScriptHashesCoverEveryScriptInKeyOrder) {
  // sodium_init gives 1 when the library was already set up, for instance by an earlier test, and
  // only a negative value is a failure.
  ASSERT_EQ(sodium_init() >= 0, true);
  std::vector<std::string> expected;
  for (const char* key :
       {"/_app/immutable/chunks/Report.js", "/_app/immutable/entry/start.Ab9.js"}) {
    // The leading slash is dropped because joining an absolute path with operator/ would discard
    // fixture_dir.
    const auto data = read_file(fixture_dir / std::string(key).substr(1));
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    char b64[64];
    sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    expected.push_back(std::string("'sha256-") + b64 + "'");
    // 32 digest bytes become 44 base64 characters; with the 8 of "'sha256-" and the closing quote
    // that makes 53.
    EXPECT_EQ(expected.back().size(), 53u);
  }
  const auto hashes = page_script_hashes(fixture_page_files(), "/index.html");
  EXPECT_EQ(std::vector<std::string>(hashes.begin(), hashes.end()), expected);
}

TEST(PageFiles, MapsRequestPathsAndContentTypes) {
  // The mapping takes no table, so it yields a key even for a file that does not exist, such as
  // "/_app/x.js".
  const std::pair<const char*, const char*> keys[] = {{"", "/index.html"},
                                                      {"/", "/index.html"},
                                                      {"/index.html", "/index.html"},
                                                      {"/_app/version.json", "/_app/version.json"},
                                                      {"_app/x.js", "/_app/x.js"}};
  for (auto [path, key] : keys)
    EXPECT_EQ(page_key_for_path(path), key) << path;

  // The extension counts whatever its letter case, as in ".SVG", and is sought in the last path
  // segment only: the dot in "/no.ext/file" belongs to a folder.
  const std::pair<const char*, const char*> types[] = {
      {"/index.html", "text/html"},
      {"/_app/immutable/entry/start.Ab9.js", "text/javascript"},
      {"/a/app.Q1x.css", "text/css"},
      {"/_app/version.json", "application/json"},
      {"/icon.SVG", "image/svg+xml"},
      {"/font.woff2", "font/woff2"},
      {"/no.ext/file", "application/octet-stream"},
      {"/LICENSE", "application/octet-stream"}};
  for (auto [key, type] : types)
    EXPECT_EQ(content_type_for(key), type) << key;
}

TEST(PageFiles, GeneratorTakesLargePages) {
  TempDir dir;
  dir.write("page/index.html", "<!doctype html>");
  // The multiplier gives names whose text order differs from their number order: "C15838.js" sorts
  // before "C7919.js".
  for (int i = 0; i < 400; ++i)
    dir.write("page/_app/immutable/chunks/C" + std::to_string(i * 7919) + ".js", "export {};");
  auto run = brindle::platform::run_process(
      {EMBED_PAGE_FILES,
       {(dir / "page").string(), (dir / "table.cpp").string(), "ns::table"},
       {},
       {}});
  // An empty result means the process could not be run at all; a generator that ran and failed
  // shows up in success() below.
  ASSERT_TRUE(run) << run.error().display();
  EXPECT_TRUE(run->success()) << run->err;
  EXPECT_NE(read_file(dir / "table.cpp").find("const brindle::desktop::PageFilesTable& table()"),
            std::string::npos);
}
