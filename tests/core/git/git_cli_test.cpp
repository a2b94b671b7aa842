/*
 * Runs GitCli against real repositories, after a first group of tests that feeds fixed strings to
 * the parsing helpers. The WorkingCopy fixture gives each of its tests a bare origin and a clone
 * with one pushed commit. A test changes files or branches with the plain git helper, calls
 * GitCli, and compares the answer with what git or the disk then shows. Where the server has to
 * move on, a second clone or a branch made directly in the origin does it, so the working copy
 * knows nothing of the change until something fetches.
 */
#include "core/git/git_cli.hpp"

#include "tests/support/log_capture.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/silent_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

using namespace brindle;
using brindle::test::git;
using brindle::test::read_file;
using brindle::test::SilentServer;
using brindle::test::TempDir;
using brindle::test::write_file;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// ---------------------------------------------------------------------------------------------
// Pure parsing rules

TEST(BranchNames, AcceptedAndRejected) {
  // Passing this check does not mean git will take the name: git's own rules refuse a leading dot
  // and a .lock ending, which are let through here.
  for (const char* ok :
       {"main", "wip/someone/fix-door", "feature/ä", "/lead", ".hidden", "x.lock", "release-1.2"})
    EXPECT_TRUE(validate_branch_name(ok)) << ok;

  // Space and control characters are refused beyond ASCII too: C2 A0 is the no-break space and C2
  // 85 a control character, while FF is not valid UTF-8. Some literals are split before the "b"
  // because it is a hex digit and would otherwise be read as part of the escape.
  for (const char* bad : {"",
                          "-x",
                          "--orphan",
                          "wip/",
                          "a..b",
                          "../x",
                          "a b",
                          " main",
                          "a\tb",
                          "a\xC2\xA0"
                          "b",
                          "a\x07"
                          "b",
                          "a\xC2\x85"
                          "b",
                          "a:b",
                          "HEAD~1",
                          "x^",
                          "x?",
                          "x*",
                          "x[1]",
                          "a\\b",
                          "bad\xFF"}) {
    auto r = validate_branch_name(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Git);
    // The name is repeated unchanged, surrounding spaces included.
    EXPECT_EQ(r.error().detail(), std::string("invalid branch name: ") + bad);
  }
}

TEST(LeftRightCount, WordsOfAnyOtherFormCountZero) {
  struct Case {
    const char* output;
    std::uint32_t behind, ahead;
  };
  // The first word is behind, the second ahead, and further words are ignored, so "+2 +5 9" gives
  // 2 and 5. A word that is no plain number counts zero without spoiling the other: "- 3" gives 0
  // and 3. One more than the 32-bit maximum also reads as 0 and is not clamped to the maximum.
  for (auto c : std::initializer_list<Case>{{"3\t0", 3, 0},
                                            {"0\t7", 0, 7},
                                            {"+2 +5 9", 2, 5},
                                            {"4", 4, 0},
                                            {"", 0, 0},
                                            {"- 3", 0, 3},
                                            {"+ x", 0, 0},
                                            {"1e3 0x10", 0, 0},
                                            {"4294967295 4294967296", 4294967295u, 0}}) {
    auto r = parse_left_right_count(c.output);
    EXPECT_EQ(r.behind, c.behind) << c.output;
    EXPECT_EQ(r.ahead, c.ahead) << c.output;
  }
}

TEST(StatusZ, PathsAreTakenVerbatimAndRenamesByTheirNewName) {
  using namespace std::string_literals;
  // Each record is two status letters, a space, the path and a NUL. The s suffix keeps the NULs; a
  // plain literal would end at the first one. A rename or copy is followed by its old name as a
  // field of its own, which the parser has to skip or it would read it as another record. In the
  // last record only the third character is the separator, so the second space belongs to the
  // path.
  auto out = " M B\xC3\xBChne.psd\0"s
             "R  Art/new name.psd\0Art/old name.psd\0"s
             "C  copy.txt\0orig.txt\0"s
             "?? say \"hi\"\\now.txt\0"s
             "?? Levels/\0"s
             " M  leading space\0"s;
  EXPECT_THAT(parse_status_z(out), ElementsAre("B\xC3\xBChne.psd", "Art/new name.psd", "copy.txt",
                                               "say \"hi\"\\now.txt", "Levels/", " leading space"));
  EXPECT_TRUE(parse_status_z("").empty());
}

TEST(TreeEntries, RecordShapes) {
  // The path starts after the first tab and may hold spaces; the name is what follows its last
  // slash.
  auto file = parse_tree_entry("100644 blob 1234abcd\tArt/Props/crate one.uasset");
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, (TreeEntry{"crate one.uasset", "Art/Props/crate one.uasset", false}));

  auto dir = parse_tree_entry("040000 tree 1234abcd\tArt");
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, (TreeEntry{"Art", "Art", true}));

  // A submodule is listed as a file; tabs after the first belong to the path.
  auto sub = parse_tree_entry("160000 commit 1234abcd\tvendor/lib\tx");
  ASSERT_TRUE(sub);
  EXPECT_EQ(*sub, (TreeEntry{"lib\tx", "vendor/lib\tx", false}));

  // Refused for want of a tab; the next one has the tab but too few words before it.
  EXPECT_FALSE(parse_tree_entry("100644 blob 1234abcd Art"));
  EXPECT_FALSE(parse_tree_entry("tree\tArt"));
}

TEST(TreeEntries, FoldersFirstThenByLowerCasedName) {
  std::vector<TreeEntry> entries = {{"Zeta.txt", "Zeta.txt", false},
                                    {"Docs", "Docs", true},
                                    {"alpha.txt", "alpha.txt", false},
                                    {"art", "art", true},
                                    {"\xC3\x89t\xC3\xA9.png", "\xC3\x89t\xC3\xA9.png", false},
                                    {"Ezra.png", "Ezra.png", false}};
  // Being a folder decides first, the lower-cased name second. That puts "art" before "Docs",
  // although by bytes the capital D would come first.
  std::stable_sort(entries.begin(), entries.end(), compare_tree_entries);
  std::vector<std::string> names;
  for (const auto& e : entries)
    names.push_back(e.name);
  // "é" (U+00E9) sorts after every ASCII letter by code point.
  EXPECT_THAT(names, ElementsAre("art", "Docs", "alpha.txt", "Ezra.png", "Zeta.txt",
                                 "\xC3\x89t\xC3\xA9.png"));
}

// ---------------------------------------------------------------------------------------------
// A working copy cloned from a local bare "origin"

namespace {

// The fixture builds its repositories anew for each test, so tests may rewrite history, break the
// remote or delete .git without affecting one another.
class WorkingCopy : public ::testing::Test {
protected:
  void SetUp() override {
    // Has to come before the first git command, because git reads its global configuration from
    // the home folder.
    brindle::test::use_isolated_git_home(tmp / "home");
    git(tmp.path(), {"init", "-q", "--bare", "origin.git"});
    // The origin is still empty when it is cloned. The seed commit is therefore the first one, and
    // pushing it creates main on the origin as well as origin/main in the clone.
    git(tmp.path(), {"clone", "-q", origin().string(), "work"});
    // Upper and lower case, an umlaut and nested folders are mixed on purpose for the sorting and
    // search tests. Those compare whole lists, so a file added here can change what they expect.
    commit(work,
           {{"B\xC3\xBChne.psd", "stage v1"},
            {"Art/Props/Crate.uasset", "crate"},
            {"Art/Props/crate_small.uasset", "small"},
            {"Art/hero.PNG", "hero"},
            {"Docs/readme.md", "docs"},
            {"art_notes.txt", "notes"},
            {"alpha.txt", "a"},
            {"Zeta.txt", "z"}},
           "seed");
    git(work, {"push", "-q", "-u", "origin", "main"});
  }

  std::filesystem::path origin() const { return tmp / "origin.git"; }

  // Stages everything in the folder, not only the given files, so edits a test left lying there go
  // into the commit too.
  static void commit(const std::filesystem::path& dir,
                     std::vector<std::pair<std::string, std::string>> files,
                     const std::string& message) {
    for (const auto& [path, content] : files)
      write_file(dir / path, content);
    git(dir, {"add", "-A"});
    git(dir, {"commit", "-q", "-m", message});
  }

  // Returns git's output with its line end, so compare it only with other rev-parse output.
  std::string head(const std::filesystem::path& dir, const std::string& rev = "HEAD") {
    return git(dir, {"rev-parse", rev});
  }

  // Must stay the first member: the two below are initialised from it, in the order of
  // declaration.
  TempDir tmp;
  std::filesystem::path work = tmp / "work";
  // Built before SetUp has cloned anything, so constructing a GitCli must not need the folder to
  // exist.
  GitCli cli{work};
};

} // namespace

TEST_F(WorkingCopy, StatusListsChangedPathsExactlyAsStored) {
  auto clean = cli.status("main");
  ASSERT_TRUE(clean) << clean.error().display();
  // In a fresh clone nothing is changed and both counts are zero.
  EXPECT_EQ(*clean, (RepoHealth{"main", true, {}, 0, 0, {}, {}, {}}));

  write_file(work / "B\xC3\xBChne.psd", "stage v2");
  // git mv stages the rename. Only the new name is expected below; alpha.txt must not turn up as a
  // change of its own.
  git(work, {"mv", "alpha.txt", "\xC3\x84lpha b.txt"});
  write_file(work / "say \"hi\"\\now.txt", "untracked");
  // An untracked folder is reported as one entry, "Levels/", not file by file; paths_to_commit is
  // the call that lists its files.
  write_file(work / "Levels/one.map", "untracked folder");

  auto dirty = cli.status("main");
  ASSERT_TRUE(dirty) << dirty.error().display();
  EXPECT_EQ(dirty->branch, "main");
  EXPECT_FALSE(dirty->clean);
  EXPECT_THAT(dirty->changed, UnorderedElementsAre("B\xC3\xBChne.psd", "\xC3\x84lpha b.txt",
                                                   "say \"hi\"\\now.txt", "Levels/"));
}

TEST_F(WorkingCopy, StatusCountsAheadAndBehindTheRemoteBaseBranch) {
  git(tmp.path(), {"clone", "-q", origin().string(), "other"});
  commit(tmp / "other", {{"from_other.txt", "x"}}, "elsewhere");
  git(tmp / "other", {"push", "-q", "origin", "main"});
  // The counts compare with origin/main as last fetched, so without this fetch the commit pushed
  // from the other clone would not be seen as behind.
  git(work, {"fetch", "-q", "origin"});
  commit(work, {{"mine1.txt", "1"}}, "one");
  commit(work, {{"mine2.txt", "2"}}, "two");

  auto health = cli.status("main");
  ASSERT_TRUE(health) << health.error().display();
  EXPECT_EQ(health->ahead, 2u);
  EXPECT_EQ(health->behind, 1u);
  // Being clean is about the files only; commits not yet pushed or pulled do not change it.
  EXPECT_TRUE(health->clean);

  // No such branch on the remote: not an error, just no counts.
  auto unknown = cli.status("no-such-base");
  ASSERT_TRUE(unknown) << unknown.error().display();
  EXPECT_EQ(unknown->ahead, 0u);
  EXPECT_EQ(unknown->behind, 0u);
}

TEST_F(WorkingCopy, StatusOutsideARepositoryFails) {
  std::filesystem::create_directories(tmp / "plain");
  // Git searches the parent folders for a repository as well, so this relies on the temporary
  // folder not lying inside one.
  GitCli plain(tmp / "plain");
  auto r = plain.status("main");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Git);
  EXPECT_THAT(r.error().detail(), ::testing::HasSubstr("not a git repository"));
}

// What health calls a missing folder: no folder, or one in which no repository is left (a folder
// deleted while git-lfs wrote into it comes back holding only that).
TEST_F(WorkingCopy, TheCopyIsMissingWhenItsFolderOrItsRepositoryIsGone) {
  // In a linked worktree .git is a file that points elsewhere, not a folder, and the copy must
  // still count as present.
  git(work, {"worktree", "add", "-q", (tmp / "linked").string()});
  // Here .git exists but holds nothing git would recognise as a repository, so looking for the
  // name .git alone would give the wrong answer.
  std::filesystem::create_directories(tmp / "left/.git/lfs/cache/locks");
  std::filesystem::create_directories(tmp / "plain");
  const std::pair<std::filesystem::path, bool> cases[] = {
      {work, false},         {tmp / "linked", false}, {tmp / "left", true},
      {tmp / "plain", true}, {tmp / "nowhere", true},
  };
  for (const auto& [folder, missing] : cases)
    EXPECT_EQ(GitCli(folder).folder_missing(), missing) << folder;
}

TEST_F(WorkingCopy, SearchMatchesAnyCaseAndKeepsPathsAsStored) {
  write_file(work / "say \"hi\".txt", "q");
  write_file(work / "bad\xFF.png", "not utf-8");
  write_file(work / "Art/cafe\xCC\x81.psd", "stored decomposed, as macOS names files");
  // Adding is enough for the search to find these files; they are never committed.
  git(work, {"add", "-A"});

  struct Case {
    std::string query;
    std::size_t limit;
    std::vector<std::string> expected;
  };
  // Spaces around the query are dropped, so " PNG " finds hero.PNG. A query of spaces alone
  // matches every path, and limit 2 then keeps the first two. Results come in git's byte order,
  // where "Crate" precedes "crate_small", so limit 1 keeps "Crate". The byte FF, which is not
  // UTF-8, comes back as the replacement character EF BF BD.
  const std::vector<Case> cases = {
      {" PNG ", 40, {"Art/hero.PNG", "bad\xEF\xBF\xBD.png"}},
      {"B\xC3\x9CHNE", 40, {"B\xC3\xBChne.psd"}},
      // Typed composed or decomposed, found however it is stored.
      {"caf\xC3\xA9", 40, {"Art/cafe\xCC\x81.psd"}},
      {"CAF\xC3\x89.PSD", 40, {"Art/cafe\xCC\x81.psd"}},
      {"bu\xCC\x88hne", 40, {"B\xC3\xBChne.psd"}},
      {"crate", 40, {"Art/Props/Crate.uasset", "Art/Props/crate_small.uasset"}},
      {"crate", 1, {"Art/Props/Crate.uasset"}},
      {"\"hi\"", 40, {"say \"hi\".txt"}},
      {"  ", 2, {"Art/Props/Crate.uasset", "Art/Props/crate_small.uasset"}},
      {"", 0, {}},
      {"nothing-like-it", 40, {}},
  };
  for (const auto& c : cases) {
    auto r = cli.search_files(c.query, c.limit);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, c.expected) << "query '" << c.query << "' limit " << c.limit;
  }
}

TEST_F(WorkingCopy, TreeListsOneFolderFoldersFirst) {
  auto root = cli.list_tree("");
  ASSERT_TRUE(root) << root.error().display();
  // One level only: the files below Art and Docs do not appear. The case of a letter plays no
  // part, so the capital B sorts after "art_notes.txt" and before "Zeta.txt".
  EXPECT_EQ(*root, (std::vector<TreeEntry>{{"Art", "Art", true},
                                           {"Docs", "Docs", true},
                                           {"alpha.txt", "alpha.txt", false},
                                           {"art_notes.txt", "art_notes.txt", false},
                                           {"B\xC3\xBChne.psd", "B\xC3\xBChne.psd", false},
                                           {"Zeta.txt", "Zeta.txt", false}}));
  for (const char* same_as_root : {"/", "///"}) {
    auto r = cli.list_tree(same_as_root);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, *root) << same_as_root;
  }

  // Slashes at both ends are ignored. The name is relative to the folder asked for, but the path
  // stays relative to the root of the repository, so it can be used in further calls as it is.
  auto props = cli.list_tree("/Art/Props/");
  ASSERT_TRUE(props) << props.error().display();
  EXPECT_EQ(*props, (std::vector<TreeEntry>{
                        {"Crate.uasset", "Art/Props/Crate.uasset", false},
                        {"crate_small.uasset", "Art/Props/crate_small.uasset", false}}));
}

TEST_F(WorkingCopy, TreeKeepsGitsOrderForNamesEqualInAnyCase) {
  // By bytes git lists B.txt, a.txt, b.txt. Sorting by lower-cased name moves a.txt to the front
  // and leaves the two equal names in the order git gave them.
  commit(work, {{"Case/b.txt", "1"}, {"Case/B.txt", "2"}, {"Case/a.txt", "3"}}, "case");
  auto r = cli.list_tree("Case");
  ASSERT_TRUE(r) << r.error().display();
  std::vector<std::string> names;
  for (const auto& e : *r)
    names.push_back(e.name);
  EXPECT_THAT(names, ElementsAre("a.txt", "B.txt", "b.txt")); // ls-tree prints B.txt before b.txt
}

TEST_F(WorkingCopy, TreeOfAFolderWithTwoDotsInItsName) {
  // Two dots are refused only as a whole path component, as in "a/../b"; within a folder name they
  // are allowed, unlike in a branch name.
  commit(work, {{"Art/v1..2/x.psd", "1"}}, "versions");
  auto r = cli.list_tree("Art/v1..2");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, (std::vector<TreeEntry>{{"x.psd", "Art/v1..2/x.psd", false}}));
}

TEST_F(WorkingCopy, RefusedArgumentsNeverReachGit) {
  // A folder without a repository: had git run, the error would say so instead.
  GitCli nowhere(tmp / "no-such-folder");
  struct Case {
    std::string dir, text;
  };
  // A leading dash would make git read the path as an option. "/-x" is refused as well, because
  // the dash comes first once the slash is ignored. The message repeats the argument as it was
  // given, slash included.
  for (const auto& c : std::vector<Case>{{"-x", "invalid path: -x"},
                                         {"/-x", "invalid path: -x"},
                                         {"a/../b", "invalid path: a/../b"},
                                         {"..", "invalid path: .."}}) {
    auto r = nowhere.list_tree(c.dir);
    ASSERT_FALSE(r) << c.dir;
    EXPECT_EQ(r.error().display(), "git command failed: " + c.text);
  }
  for (auto r : {nowhere.switch_or_create_branch("main", "-x"), nowhere.delete_branch("-x"),
                 nowhere.switch_branch("-x")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "git command failed: invalid branch name: -x");
  }
}

TEST_F(WorkingCopy, SwitchOrCreateBranch) {
  commit(work, {{"later.txt", "x"}}, "later");
  // Read before any switch, since HEAD~1 names another commit once HEAD has moved.
  std::string seed = head(work, "HEAD~1");

  // New branch: made at `start`, which need not be the current commit.
  ASSERT_TRUE(cli.switch_or_create_branch("HEAD~1", "wip/test-user/fix-door"));
  EXPECT_EQ(*cli.current_branch(), "wip/test-user/fix-door");
  EXPECT_EQ(head(work), seed);

  // Existing branch: checked out as it is; `start` is ignored.
  git(work, {"checkout", "-q", "main"});
  // Git would fail on this start if it were used, so success shows that the existing branch was
  // simply checked out.
  ASSERT_TRUE(cli.switch_or_create_branch("no-such-start", "wip/test-user/fix-door"));
  EXPECT_EQ(*cli.current_branch(), "wip/test-user/fix-door");
  EXPECT_EQ(head(work), seed);

  auto branches = cli.list_branches();
  ASSERT_TRUE(branches);
  EXPECT_THAT(*branches, ElementsAre("main", "wip/test-user/fix-door"));

  // The branch has to be left first: git does not delete the branch that is checked out.
  ASSERT_TRUE(cli.checkout_branch("main"));
  ASSERT_TRUE(cli.delete_branch("wip/test-user/fix-door"));
  EXPECT_THAT(*cli.list_branches(), ElementsAre("main"));

  auto missing = cli.checkout_branch("no-such-branch");
  ASSERT_FALSE(missing);
  // The checkout command accepts paths as well as branches, hence the talk of a pathspec.
  // switch_branch reports an unknown name as an invalid reference instead.
  EXPECT_EQ(missing.error().display(),
            "git command failed: error: pathspec 'no-such-branch' did not match any file(s) "
            "known to git");
}

TEST_F(WorkingCopy, SwitchBranchCarriesChangesAndRefusesToOverwriteThem) {
  // Made before the next commit, so Zeta.txt differs between the branches ("z" here, "z on main"
  // there) while alpha.txt is the same on both. The steps below depend on that difference.
  git(work, {"branch", "wip/door"});
  commit(work, {{"Zeta.txt", "z on main"}}, "main moves on");

  // Changes to files the two branches hold alike go along, untracked ones too.
  write_file(work / "alpha.txt", "a edited");
  write_file(work / "new.txt", "new");
  ASSERT_TRUE(cli.switch_branch("wip/door"));
  EXPECT_EQ(*cli.current_branch(), "wip/door");
  EXPECT_EQ(read_file(work / "alpha.txt"), "a edited");
  EXPECT_EQ(read_file(work / "new.txt"), "new");
  EXPECT_EQ(read_file(work / "Zeta.txt"), "z");

  // A change to a file that differs on the other branch would be lost: git refuses and nothing
  // moves.
  write_file(work / "Zeta.txt", "z edited");
  // Zeta.txt now has three versions: the edit, the one on wip/door and the one on main. Switching
  // would have to replace the edit, whereas the edit to alpha.txt could simply be carried along.
  auto refused = cli.switch_branch("main");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().detail(),
              ::testing::HasSubstr("would be overwritten by checkout:\n\tZeta.txt"));
  EXPECT_EQ(*cli.current_branch(), "wip/door");
  EXPECT_EQ(read_file(work / "Zeta.txt"), "z edited");

  // A name that is no branch is never taken for a path to restore (checkout would restore it).
  auto file = cli.switch_branch("Zeta.txt");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().display(), "git command failed: fatal: invalid reference: Zeta.txt");
  EXPECT_EQ(read_file(work / "Zeta.txt"), "z edited");
}

TEST_F(WorkingCopy, CommandsAreLoggedWithoutTheWorkingCopy) {
  brindle::test::LogCapture log;
  ASSERT_TRUE(cli.switch_or_create_branch("main", "wip/x"));
  ASSERT_FALSE(cli.switch_branch("nope"));
  auto events = log.events();
  // Creating the branch takes two commands, a lookup and a checkout, with one event each. The
  // failed switch adds two, one for the command and one for its failure. Stopping on another count
  // also keeps the indexes below in range.
  ASSERT_EQ(events.size(), 4u);
  // The field list must match exactly, so an additional field, such as one with the folder, would
  // fail the test.
  auto is = [](const auto& e, log::Level level, const std::string& message,
               const std::string& cmd) {
    return e.level == level && e.target == "brindle_core::git" && e.message == message &&
           e.fields == std::vector<std::pair<std::string, std::string>>{{"cmd", cmd}} &&
           e.quoted_fields;
  };
  // A branch that is not there yet is an answer, not a failure.
  EXPECT_TRUE(
      is(events[0], log::Level::Debug, "git", "for-each-ref --format=%(refname) refs/heads/wip/x"));
  EXPECT_TRUE(is(events[1], log::Level::Debug, "git", "checkout --no-track -b wip/x main"));
  EXPECT_TRUE(is(events[2], log::Level::Debug, "git", "switch nope"));
  EXPECT_TRUE(
      is(events[3], log::Level::Warn, "git failed: fatal: invalid reference: nope", "switch nope"));
}

TEST_F(WorkingCopy, CommitAllAndPush) {
  // Having nothing to commit is a success that holds false, so callers must look at the value and
  // not only at whether the call succeeded.
  auto nothing = cli.commit_all("nothing to do");
  ASSERT_TRUE(nothing) << nothing.error().display();
  EXPECT_FALSE(*nothing);

  ASSERT_TRUE(cli.switch_or_create_branch("main", "wip/test-user/door"));
  write_file(work / "Door.uasset", "door");
  // A message that starts with dashes must reach git as the message, never as an option.
  auto made = cli.commit_all("--amend is just a message");
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_TRUE(*made);
  EXPECT_EQ(git(work, {"log", "-1", "--format=%s"}), "--amend is just a message\n");

  ASSERT_TRUE(cli.push("origin", "wip/test-user/door"));
  EXPECT_EQ(git(origin(), {"rev-parse", "wip/test-user/door"}), head(work));
  // The push also sets the upstream of the new branch, which had none when it was created.
  EXPECT_EQ(git(work, {"rev-parse", "--abbrev-ref", "@{upstream}"}), "origin/wip/test-user/door\n");
}

// Each of them may be a file someone else holds.
TEST_F(WorkingCopy, PathsToCommitNameEveryFileTheCommitWouldChange) {
  write_file(work / "Zeta.txt", "edited");
  // A rename counts under both names, because the commit removes one file and adds another. status
  // gives only the new name.
  git(work, {"mv", "alpha.txt", "Art/alpha moved.txt"});
  std::filesystem::remove(work / "Docs/readme.md");
  // New folders are listed down to their files, since a lock is held on a file and "Levels/" would
  // match none.
  write_file(work / "Levels/One/one.map", "new folder");
  write_file(work / "Levels/two.map", "new folder");
  write_file(work / ".gitignore", "*.log\n");
  // Ignored by the rule just written, so it must be absent below, while .gitignore itself is a new
  // file and is listed.
  write_file(work / "build.log", "ignored");

  auto paths = cli.paths_to_commit();
  ASSERT_TRUE(paths) << paths.error().display();
  EXPECT_THAT(*paths,
              UnorderedElementsAre("Zeta.txt", "alpha.txt", "Art/alpha moved.txt", "Docs/readme.md",
                                   "Levels/One/one.map", "Levels/two.map", ".gitignore"));
}

// The filter (in git's global configuration here) is what makes commits store pointers; the push
// hook proves nothing either way: hooks may live in core.hooksPath or be chained by a hook
// manager, and the check-in pushes the content itself. Before: each of these copies was refused.
// (A copy without the filter is refused: checkin_guards_test.)
TEST_F(WorkingCopy, GitLfsIsSetUpByItsFilterWhateverTheHooks) {
  // Sends psd files through LFS, and the edit on the next line gives the check such a file to look
  // at. An empty list then means that no path lacks its filter.
  write_file(work / ".gitattributes", "*.psd filter=lfs diff=lfs merge=lfs -text\n");
  write_file(work / "B\xC3\xBChne.psd", "stage v2");
  std::filesystem::remove(work / ".git/hooks/pre-push");
  auto without_hook = cli.lfs_paths_without_filter();
  ASSERT_TRUE(without_hook) << without_hook.error().display();
  EXPECT_THAT(*without_hook, ElementsAre());

  write_file(work / ".git/hooks/pre-push", "#!/bin/sh\nexec hook-manager run pre-push \"$@\"\n");
  std::filesystem::permissions(work / ".git/hooks/pre-push", std::filesystem::perms::owner_all);
  EXPECT_THAT(*cli.lfs_paths_without_filter(), ElementsAre());
  // From here on git looks for hooks in another folder, so the one just written is no longer used;
  // the answer must stay the same.
  git(work, {"config", "--local", "core.hooksPath", ".githooks"});
  EXPECT_THAT(*cli.lfs_paths_without_filter(), ElementsAre());
}

TEST_F(WorkingCopy, OriginIsEmptyOnlyForACopyWithoutOne) {
  EXPECT_EQ(*cli.origin_url(), origin().string());
  // Without an origin the call succeeds with an empty text; without a repository, further down, it
  // fails. Callers can thus tell a copy that has no origin from one that could not be asked.
  git(work, {"remote", "rename", "origin", "upstream"});
  EXPECT_EQ(*cli.origin_url(), "");
  std::filesystem::remove_all(work / ".git");
  EXPECT_FALSE(cli.origin_url());
}

TEST_F(WorkingCopy, BranchesOfTheServerAndAsLastFetched) {
  // Created in the origin itself and never fetched, so only a call that asks the server can find
  // them.
  for (const char* name : {"wip/a/task", "wip/a/task-2", "wip/a/taskx", "old/wip/a/task"})
    git(origin(), {"branch", name, "main"});
  // The name works as a prefix, which is why "wip/a/taskx" is included. It has to match from the
  // start, so "old/wip/a/task" is left out.
  auto listed = cli.remote_branches("wip/a/task");
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_THAT(*listed, UnorderedElementsAre("wip/a/task", "wip/a/task-2", "wip/a/taskx"));
  // A star is not allowed in a branch name, so the argument cannot be used as a pattern.
  EXPECT_EQ(cli.remote_branches("wip/a/t*").error().display(),
            "git command failed: invalid branch name: wip/a/t*");

  // Known since SetUp pushed it. Here the name must match in full: "mai" is not enough, unlike in
  // remote_branches.
  EXPECT_TRUE(*cli.has_remote_tracking_branch("main"));
  EXPECT_FALSE(*cli.has_remote_tracking_branch("wip/a/task")); // not fetched
  EXPECT_FALSE(*cli.has_remote_tracking_branch("mai"));
}

// What a task start and a check-out fetch: the base and the task branches of the name, nothing
// else; the server's base gone, with the branch it has now; a server that cannot be reached.
TEST_F(WorkingCopy, FetchBaseBringsTheServersBaseAndTaskBranches) {
  auto other = tmp / "other";
  git(tmp.path(), {"clone", "-q", origin().string(), "other"});
  commit(other, {{"alpha.txt", "a, by another"}, {"new.txt", "new"}}, "moved on");
  // The two refspecs with a colon create further branches on the server at the same commit. Only
  // the one under wip/a/task should be fetched.
  git(other, {"push", "-q", "origin", "main", "main:wip/a/task-2", "main:wip/b/task"});
  // Nothing is newer yet, because the comparison uses origin/main as last fetched and does not ask
  // the server.
  EXPECT_THAT(*cli.newer_on_remote("main", {"alpha.txt", "Zeta.txt", "new.txt"}), ElementsAre());

  // A default BaseFetch stands for a fetch that worked. The server has no branch named exactly
  // "wip/a/task", and that is not an error.
  EXPECT_EQ(cli.fetch_base("main", "wip/a/task"), BaseFetch{});
  EXPECT_EQ(head(work, "origin/main"), head(other));
  EXPECT_THAT(*cli.tracking_branches("wip/a/task"), ElementsAre("wip/a/task-2"));
  EXPECT_FALSE(*cli.has_remote_tracking_branch("wip/b/task"));
  // What the server changed since HEAD left it, added files too; never what HEAD changed.
  commit(work, {{"Zeta.txt", "z, here"}}, "here");
  // Zeta.txt was changed only here, so it is left out although it differs from origin/main.
  // alpha.txt and new.txt were changed by the other clone. "x[1].txt" exists on neither side and
  // is passed over without an error.
  EXPECT_THAT(*cli.newer_on_remote("main", {"alpha.txt", "Zeta.txt", "new.txt", "x[1].txt"}),
              ElementsAre("alpha.txt", "new.txt"));

  git(origin(), {"branch", "-m", "main", "trunk"});
  // The HEAD of a bare repository tells clients its default branch, the "trunk" expected in the
  // result.
  git(origin(), {"symbolic-ref", "HEAD", "refs/heads/trunk"});
  EXPECT_EQ(cli.fetch_base("main", ""), (BaseFetch{BaseFetch::Outcome::BaseMissing, "", "trunk"}));
  EXPECT_TRUE(*cli.has_remote_tracking_branch("main")); // as last fetched

  git(work, {"remote", "set-url", "origin", (tmp / "nowhere.git").string()});
  auto away = cli.fetch_base("trunk", "");
  // An unreachable server is an outcome of its own, distinct from a missing base, with git's text
  // in detail.
  EXPECT_EQ(away.outcome, BaseFetch::Outcome::Unreachable);
  EXPECT_THAT(away.detail, HasSubstr("nowhere.git"));
  // Health no longer asks the server anything.
  auto health = cli.status("main");
  ASSERT_TRUE(health) << health.error().display();
  EXPECT_EQ(health->base_missing, std::nullopt);
}

TEST_F(WorkingCopy, ResetToRemoteDiscardsLocalWork) {
  git(tmp.path(), {"clone", "-q", origin().string(), "other"});
  commit(tmp / "other", {{"from_other.txt", "x"}}, "elsewhere");
  git(tmp / "other", {"push", "-q", "origin", "main"});

  // Together with the next lines this leaves each kind of local state to discard: a commit,
  // another branch checked out, an edit and an untracked folder.
  commit(work, {{"local_commit.txt", "x"}}, "local");
  git(work, {"checkout", "-q", "-b", "side"});
  write_file(work / "Zeta.txt", "edited");
  write_file(work / "Untracked/file.txt", "junk");

  ASSERT_TRUE(cli.reset_to_remote("main"));
  EXPECT_EQ(*cli.current_branch(), "main");
  // The working copy never fetched the other clone's commit itself, so equal heads show that the
  // reset did.
  EXPECT_EQ(head(work), head(tmp / "other"));
  EXPECT_TRUE(cli.status("main")->clean);
  EXPECT_FALSE(std::filesystem::exists(work / "Untracked"));
}

TEST_F(WorkingCopy, RestoreFileFromRemoteTouchesOnlyThatFile) {
  commit(work, {{"Props/x[1].psd", "x[1] v1"}, {"Props/x1.psd", "x1 v1"}}, "props");
  git(work, {"push", "-q", "origin", "main"});
  write_file(work / "Props/x[1].psd", "x[1] edited");
  write_file(work / "Props/x1.psd", "x1 edited");

  // The path has to be taken literally, since brackets form a character class in git's path
  // patterns.
  ASSERT_TRUE(cli.restore_file_from_remote("main", "Props/x[1].psd"));
  EXPECT_EQ(read_file(work / "Props/x[1].psd"), "x[1] v1");
  // As a pattern "x[1].psd" would also match x1.psd and throw its edits away.
  EXPECT_EQ(read_file(work / "Props/x1.psd"), "x1 edited");

  // A file the branch does not have, added or only written, is removed: as the branch has it.
  write_file(work / "Props/added[1].psd", "added");
  git(work, {"add", "Props/added[1].psd"});
  write_file(work / "Props/written.psd", "written");
  // The three differ in what there is to undo: a staged file, one git does not know, and one that
  // never existed. The last succeeds too, as the copy already matches the branch.
  for (const char* path : {"Props/added[1].psd", "Props/written.psd", "Props/none.psd"}) {
    auto removed = cli.restore_file_from_remote("main", path);
    ASSERT_TRUE(removed) << path << ": " << removed.error().display();
    EXPECT_FALSE(std::filesystem::exists(work / path)) << path;
  }
  // The staged file is gone from the index as well, otherwise it would be listed as deleted. What
  // remains is the edit to x1.psd.
  EXPECT_EQ(git(work, {"status", "--porcelain", "--", "Props"}), " M Props/x1.psd\n");
}

namespace {

// A child that has exited but was not waited for is still listed in /proc, so a zombie counts as a
// child too. Without /proc the loop does not run and the answer is false.
bool has_child_processes() {
  // The test's children show up as tasks whose parent is this process.
  auto self = std::to_string(::getpid());
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    auto stat = read_file(entry.path() / "stat");
    // The command name stands in parentheses and may itself contain spaces or a closing one, so
    // the fields are read after the last. From "812 (git) S 77 ..." that leaves the state S and
    // the parent 77.
    auto close = stat.rfind(')');
    if (close == std::string::npos)
      continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self)
      return true;
  }
  return false;
}

} // namespace

TEST_F(WorkingCopy, ResetGoesOnWhenTheFetchHangsAndTheFetchIsStillReaped) {
  // The last fetched state of origin/main is one commit behind what the server would have.
  commit(work, {{"ahead.txt", "x"}}, "not on the remote");
  write_file(work / "Zeta.txt", "edited");
  SilentServer server;
  git(work, {"remote", "set-url", "origin",
             "http://127.0.0.1:" + std::to_string(server.port()) + "/team/game.git"});

  // The third argument caps the wait for the fetch. The reset must then go on with origin/main as
  // it was last fetched.
  GitCli capped(work, Limits{}, 300ms);
  auto started = std::chrono::steady_clock::now();
  auto r = capped.reset_to_remote("main");
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(r) << r.error().display();
  // Far above the 300 ms cap so that a slow machine does not fail the test, yet low enough to
  // notice a reset that waits for the hanging fetch.
  EXPECT_LT(took, 20s);
  EXPECT_EQ(head(work), head(work, "origin/main"));
  EXPECT_EQ(read_file(work / "Zeta.txt"), "z");

  // The fetch was left running, not killed; once it gives up it must not stay a zombie.
  EXPECT_TRUE(has_child_processes());
  // Closing the server ends the wait of the fetch, which can then fail and exit. That and the
  // reaping take time of their own, so the loop below polls until a deadline instead of checking
  // once.
  server.close();
  auto until = std::chrono::steady_clock::now() + 20s;
  while (has_child_processes() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(has_child_processes());
}

TEST(GitCliErrors, GitMissingFromPathIsAnIoError) {
  TempDir empty;
  ::setenv("PATH", empty.path().c_str(), 1);
  // PATH now names an empty folder, and the change lasts for the rest of the process, so tests
  // that need git must run before this one.
  GitCli cli(empty.path());
  auto r = cli.current_branch();
  ASSERT_FALSE(r);
  // Git never started, so the kind is Io rather than Git, and the text is a fixed one without the
  // error number that from_errno would add.
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Io);
  EXPECT_EQ(r.error().display(), "program not found");
}
