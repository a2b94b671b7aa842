/*
 * Checks atomic writes and the removal of leftover temporary files on a real folder, by reading
 * back content, mode and the list of names. The fixture supplies the folder and turns modes and
 * names into values that compare exactly. The listing matters as much as the content, since a
 * temporary file left behind shows up as an extra name. The last test needs no fixture and covers
 * read errors alone.
 */
#include "core/platform/atomic_file.hpp"
#include "core/platform/read_file.hpp"

#include "tests/support/temp_dir.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace brindle::platform {
namespace {

namespace fs = std::filesystem;

class AtomicFile : public ::testing::Test {
protected:
  static unsigned mode_of(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // Drops the file type bits but keeps setuid, setgid and sticky, so a stray special bit fails
    // the comparison too.
    return st.st_mode & 07777;
  }
  // Only the expected files: no temporary file is ever left behind.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    // Lists hidden files too, so a dot-named temporary file would show, but does not enter
    // subfolders.
    for (const auto& e : fs::directory_iterator(dir_.path()))
      out.push_back(e.path().filename().string());
    // Directory order is unspecified; sorting allows comparison with a fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }

  test::TempDir dir_;
};

TEST_F(AtomicFile, ReplacesTheWholeContent) {
  fs::path file = dir_ / "tasks.json";
  ASSERT_TRUE(write_file_atomically(file, "a much longer first content"));
  // Shorter on purpose: 5 bytes written in place over 27, without truncation, would leave the old
  // tail after "short".
  ASSERT_TRUE(write_file_atomically(file, "short"));
  EXPECT_EQ(*read_file(file, SIZE_MAX), "short");
  EXPECT_EQ(names(), std::vector<std::string>{"tasks.json"});
}

TEST_F(AtomicFile, CreatesMissingFoldersOnlyWhenAsked) {
  fs::path file = dir_ / "a" / "b" / "tasks.json";
  auto refused = write_file_atomically(file, "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir_ / "a"));
  ASSERT_TRUE(write_file_atomically(file, "x", {.create_parent = true}));
  EXPECT_EQ(*read_file(file, SIZE_MAX), "x");
}

TEST_F(AtomicFile, SecretFilesAreOwnerOnlyAndOthersFollowTheUmask) {
  // The umask belongs to the whole process, so it is fixed here and then put back: 0666 without
  // the bits of 022 gives the 0644 expected below.
  mode_t old = ::umask(022);
  ASSERT_TRUE(write_file_atomically(dir_ / "tokens.json", "t", {.secret = true}));
  ASSERT_TRUE(write_file_atomically(dir_ / "tasks.json", "t"));
  ::umask(old);
  EXPECT_EQ(mode_of(dir_ / "tokens.json"), 0600u);
  EXPECT_EQ(mode_of(dir_ / "tasks.json"), 0644u);
}

TEST_F(AtomicFile, PreservingWritesThroughALinkAndKeepsTheMode) {
  fs::create_directories(dir_ / "elsewhere");
  fs::path real = dir_ / "elsewhere" / "config.toml";
  ASSERT_TRUE(write_file_atomically(real, "old"));
  ::chmod(real.c_str(), 0640);
  fs::create_symlink("elsewhere/config.toml", dir_ / "link.toml");

  ASSERT_TRUE(write_file_atomically(dir_ / "link.toml", "new", {.preserve_existing = true}));
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.toml"));
  EXPECT_EQ(*read_file(real, SIZE_MAX), "new");
  // 0640 differs from both the 0600 of a secret file and the 0644 of umask 022, so a mode chosen
  // afresh by either rule would show.
  EXPECT_EQ(mode_of(real), 0640u);

  // Without the option the link itself is replaced by a plain file.
  ASSERT_TRUE(write_file_atomically(dir_ / "link.toml", "plain"));
  EXPECT_FALSE(fs::is_symlink(dir_ / "link.toml"));
  EXPECT_EQ(*read_file(real, SIZE_MAX), "new");
}

TEST_F(AtomicFile, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
  fs::path file = dir_ / "tasks.json";
  ASSERT_TRUE(write_file_atomically(file, "old"));
  // A folder where the file should go makes the final rename fail after the data was written.
  fs::path blocked = dir_ / "blocked";
  fs::create_directories(blocked / "child");
  auto failed = write_file_atomically(blocked, "new");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), CoreError::Kind::Io);
  EXPECT_EQ(*read_file(file, SIZE_MAX), "old");
  EXPECT_EQ(names(), (std::vector<std::string>{"blocked", "tasks.json"}));
}

TEST_F(AtomicFile, OverlappingWritersNeverMixTheirContent) {
  fs::path file = dir_ / "tokens.json";
  // Different letters and lengths make a mix visible: a written in place over b would leave 200000
  // a's followed by 100000 b's.
  const std::string a(200000, 'a'), b(300000, 'b');
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i)
    writers.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k)
        EXPECT_TRUE(write_file_atomically(file, i % 2 ? a : b));
    });
  for (int k = 0; k < 200; ++k) {
    auto content = read_file(file, SIZE_MAX);
    // A read may come before the first writer has put the file in place, so a failed read is
    // passed over.
    if (content) {
      EXPECT_TRUE(*content == a || *content == b) << content->size();
    }
  }
  for (auto& t : writers)
    t.join();
  // Checked after the joins, since a write in progress may still have its temporary file in the
  // folder.
  EXPECT_EQ(names(), std::vector<std::string>{"tokens.json"});
}

TEST_F(AtomicFile, LeftoverTemporaryFilesGoAndNothingElse) {
  // config.toml links to a file elsewhere: its writes leave their temporary files there.
  fs::create_directories(dir_ / "elsewhere");
  // The target file is never created, so the link dangles and the cleanup has to work from the
  // link alone.
  fs::create_symlink("elsewhere/real.toml", dir_ / "config.toml");
  struct Case {
    fs::path file;
    bool removed;
  };
  // To be removed, a whole name must be a dot, the file's name, a dot, 12 lower-case hex digits
  // and .tmp. Beside the link the file's name is config.toml, beside its target real.toml.
  const Case cases[] = {
      {".config.toml.0123456789ab.tmp", true},
      {".config.toml.c0ffee00beef.tmp", true},
      {"elsewhere/.real.toml.0123456789ab.tmp", true}, // beside the file the link names
      {"elsewhere/.config.toml.0123456789ab.tmp", false},
      {"config.toml.0123456789ab.tmp", false},  // no leading dot
      {".config.toml.0123456789AB.tmp", false}, // upper case: not ours
      {".config.toml.0123456789a.tmp", false},  // 11 digits
      {".config.toml.0123456789abc.tmp", false},
      {".config.toml.0123456789ab.tmp~", false},
      {".config.toml.0123456789ab.tmpx", false},
      {".config.toml..tmp", false},
      {".tasks.json.0123456789ab.tmp", false}, // another file's
      {".config.tom.0123456789ab.tmp", false},
      {"notes.txt", false},
  };
  for (const auto& c : cases)
    ASSERT_TRUE(write_file_atomically(dir_ / c.file, "x"));
  // Only regular files go: a folder or a link under such a name is not ours either.
  fs::create_directories(dir_ / ".config.toml.aaaaaaaaaaaa.tmp");
  // notes.txt is a regular file, so a check that followed the link would wrongly take this for a
  // leftover.
  fs::create_symlink("notes.txt", dir_ / ".config.toml.bbbbbbbbbbbb.tmp");

  remove_leftover_temp_files(dir_ / "config.toml");
  for (const auto& c : cases)
    EXPECT_EQ(fs::exists(dir_ / c.file), !c.removed) << c.file;
  EXPECT_TRUE(fs::is_directory(dir_ / ".config.toml.aaaaaaaaaaaa.tmp"));
  EXPECT_TRUE(fs::is_symlink(dir_ / ".config.toml.bbbbbbbbbbbb.tmp"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "config.toml"));
  remove_leftover_temp_files(dir_ / "missing-folder" / "tasks.json"); // nothing to do, no error
}

TEST(ReadFile, ReportsTheSystemErrorText) {
  auto missing = read_file("/nonexistent-brindle-dir/file", SIZE_MAX);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");
  auto folder = read_file(fs::temp_directory_path(), SIZE_MAX);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().display(), "Is a directory (os error 21)");
}

} // namespace
} // namespace brindle::platform
