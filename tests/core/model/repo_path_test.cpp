/*
 * Checks the rules for the spelling of a path inside a repository. validate_repo_path judges a
 * path and refuses it with an error of kind Config that quotes the path and gives one reason.
 * normal_repo_path refuses nothing: it returns the path respelled, or as it was when it cannot be
 * reduced. has_parent_segment tells whether ".." stands as a whole segment. The functions are
 * called on plain strings, so no repository or file is needed.
 */
#include "core/model/repo_path.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brindle {
namespace {

using namespace std::string_literals;

TEST(RepoPath, OnlyGitsNormalFormPasses) {
  // Names git tracks and git-lfs locks under exactly the same spelling.
  for (const std::string ok : {"a.psd",
                               "Content/Props/T_Crate_D.png",
                               "-x",
                               "art/-x.psd",
                               "*",
                               "x[1].psd",
                               "sp ace/lead.png",
                               "..hidden",
                               ".gitattributes",
                               ".github/x.yml",
                               "Art/git/.gitkeep",
                               "Art/v1..2/x.psd",
                               "Art/CONSOLE.psd",
                               "Art/com10.psd",
                               "Art/LPT0",
                               "Art/xNUL.psd",
                               "Art/a.con",
                               "Art/COM1x.psd",
                               "\xC3\x9C"
                               "ber.png",
                               "\xE6\x97\xA5/\xE6\x9C\xAC.uasset"})
    EXPECT_TRUE(validate_repo_path(ok)) << ok;

  struct Case {
    std::string path;
    std::string shown; // the path as the message names it
    std::string reason;
  };
  const std::string control = "control characters are not allowed";
  const std::string relative = "the path must be relative to the repository";
  const std::string empty = "empty folder or file name (a leading, doubled or trailing \"/\")";
  const std::string dots = "\".\" and \"..\" are not allowed";
  const std::string git = "nothing inside .git can be checked out";
  const std::string trailing = "a name that ends in a dot or a space is not allowed: Windows "
                               "drops them, so it names another file there";
  const std::string leading = "a name that begins with a space is not allowed: Windows programs "
                              "drop it, so it names another file there";
  const std::string colon = "\":\" is not allowed: on Windows it names a stream of the file, "
                            "not a file";
  // The device cases cover any letter case, folders as well as files, and a space before the dot:
  // "prn .tar.gz" is cut at its first dot to "prn " and still counts as PRN. The bytes C2 B9 are a
  // superscript one, which is taken like the digit in COM1.
  const std::string device = "CON, PRN, AUX, NUL, COM1 to COM9 and LPT1 to LPT9 are device names "
                             "on Windows, with or without an extension: such a file cannot be "
                             "made there";
  // Tried at the end, the start and the middle of a name, with a zero-width space, a direction
  // mark, a byte-order mark and a soft hyphen.
  const std::string invisible = "invisible characters (a zero-width space, a direction mark…) "
                                "are not allowed: the name would look like another";
  // Where two rules fit, the reason shows which one wins. "/" is reported as not relative, not as
  // an empty name, and "C:/Users/x.png" as not relative, not for its colon; "ab:c.png" gets the
  // colon reason, since a drive is a single letter. "..." is neither "." nor "..", so it falls to
  // the rule on trailing dots. An invalid byte is shown as the replacement character EF BF BD,
  // which keeps the message valid UTF-8.
  const Case cases[] = {
      {"", R"("")", "the path is empty"},
      {"bad\xFF.png", "\"bad\xEF\xBF\xBD.png\"", "the path is not valid UTF-8"},
      {"a\0b"s, R"("a\u0000b")", control},
      {"line1\nline2", R"("line1\nline2")", control},
      {"tab\tx.png", R"("tab\tx.png")", control},
      {"del\x7F",
       R"("del)"
       "\x7F\"",
       control},
      {"c1\xC2\x85x", "\"c1\xC2\x85x\"", control},
      {"/etc/passwd", R"("/etc/passwd")", relative},
      {"C:/Users/x.png", R"("C:/Users/x.png")", relative},
      {"c:x.png", R"("c:x.png")", relative},
      {"Content\\x.png", R"("Content\\x.png")", "folders are separated by \"/\", not \"\\\""},
      {"./Content/Props/T_Crate_D.png", R"("./Content/Props/T_Crate_D.png")", dots},
      {"Content/./x.png", R"("Content/./x.png")", dots},
      {"Content/../x.png", R"("Content/../x.png")", dots},
      {"..", R"("..")", dots},
      {"Content//x.png", R"("Content//x.png")", empty},
      {"Content/", R"("Content/")", empty},
      {"/", R"("/")", relative},
      {".git/config", R"(".git/config")", git},
      {".git", R"(".git")", git},
      {".GIT/hooks/post-checkout", R"(".GIT/hooks/post-checkout")", git},
      {"vendor/lib/.Git/config", R"("vendor/lib/.Git/config")", git},
      // Names Windows would make into another file's.
      {"Art/Map.psd.", R"("Art/Map.psd.")", trailing},
      {"Art/Map.psd ", R"("Art/Map.psd ")", trailing},
      {"Art /Map.psd", R"("Art /Map.psd")", trailing},
      {"...", R"("...")", trailing},
      {"Art/ Map.psd", R"("Art/ Map.psd")", leading},
      {"Art/Map.psd::$DATA", R"("Art/Map.psd::$DATA")", colon},
      {"ab:c.png", R"("ab:c.png")", colon},
      {"Art/CON", R"("Art/CON")", device},
      {"Art/con.psd", R"("Art/con.psd")", device},
      {"nul", R"("nul")", device},
      {"Aux/x.psd", R"("Aux/x.psd")", device},
      {"Art/prn .tar.gz", R"("Art/prn .tar.gz")", device},
      {"Art/COM1.psd", R"("Art/COM1.psd")", device},
      {"Art/lpt9", R"("Art/lpt9")", device},
      {"Art/COM\xC2\xB9.psd", "\"Art/COM\xC2\xB9.psd\"", device},
      {"Art/Map.psd\xE2\x80\x8B", "\"Art/Map.psd\xE2\x80\x8B\"", invisible},
      {"Art/\xE2\x80\x8EMap.psd", "\"Art/\xE2\x80\x8EMap.psd\"", invisible},
      {"\xEF\xBB\xBF"
       "Art/Map.psd",
       "\"\xEF\xBB\xBF"
       "Art/Map.psd\"",
       invisible},
      {"Art/Ma\xC2\xADp.psd", "\"Art/Ma\xC2\xADp.psd\"", invisible},
  };
  for (const auto& c : cases) {
    auto r = validate_repo_path(c.path);
    ASSERT_FALSE(r) << c.shown;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Config) << c.shown;
    EXPECT_EQ(r.error().display(), "config error: invalid path " + c.shown + ": " + c.reason);
  }
}

// As git-lfs names the lock of a path an older build recorded.
TEST(RepoPath, NormalFormOfARecordedPath) {
  // A ".." takes away the segment before it: "a/../d.psd" becomes "d.psd". In "a/../../out.psd"
  // the second ".." has nothing left to take, and the path comes back whole, not half reduced to
  // "../out.psd". "./" would leave nothing, so it stays too, and a leading "/" is kept.
  const std::pair<std::string, std::string> cases[] = {
      {"y.psd", "y.psd"},
      {"./y.psd", "y.psd"},
      {"a//b.psd", "a/b.psd"},
      {"a/./c.psd", "a/c.psd"},
      {"a/../d.psd", "d.psd"},
      {"e/", "e"},
      {"/abs.psd", "/abs.psd"},
      {"v1..2/f.psd", "v1..2/f.psd"},
      {"../out.psd", "../out.psd"}, // out of the repository: left for git-lfs to refuse
      {"a/../../out.psd", "a/../../out.psd"},
      {"./", "./"},
      {"", ""},
  };
  for (const auto& [recorded, normal] : cases)
    EXPECT_EQ(normal_repo_path(recorded), normal) << recorded;

  // Segments are compared whole between slashes, so two dots within a longer name do not count.
  EXPECT_FALSE(has_parent_segment("Art/v1..2"));
  EXPECT_FALSE(has_parent_segment("..hidden/x..y"));
  EXPECT_TRUE(has_parent_segment("Art/../x"));
  EXPECT_TRUE(has_parent_segment(".."));
}

} // namespace
} // namespace brindle
