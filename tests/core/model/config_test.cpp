/*
 * Checks both directions between TOML text and a Config. parse_config gives a value or an error of
 * kind Config, with the place in the text when it is known, and config_to_toml writes a fixed
 * layout. The round-trip test ties the two together, so a change to the quoting on one side has to
 * fit the other. upsert_repo_config is tested on a list in memory alone.
 */
#include "core/model/config.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

namespace brindle {
namespace {

// Holds the two keys that have no default. Tests append to it, and top-level keys must come before
// any [[repos]] header, since TOML gives the keys after a header to that table.
const char* const minimal = "server_url = \"https://git.example.com\"\nuser = \"ann\"\n";

TEST(ParseConfig, FillsDefaultsForAbsentKeysOnly) {
  auto config = parse_config(minimal);
  ASSERT_TRUE(config) << config.error().display();
  // The braces follow the member order: server_url, user, poll_interval_secs, bind, repos.
  EXPECT_EQ(*config, (Config{"https://git.example.com", "ann", 15, "127.0.0.1:48710", {}}));

  // A key that is present keeps its value even when that is empty or 0. So base_branch stays ""
  // here, while an entry without the key gets "main".
  auto empties = parse_config(std::string(minimal) +
                              "bind = ''\npoll_interval_secs = 0\n"
                              "[[repos]]\nfull_name = 'a/b'\npath = ''\nbase_branch = ''\n");
  ASSERT_TRUE(empties);
  EXPECT_EQ(empties->bind, "");
  EXPECT_EQ(empties->poll_interval_secs, 0u);
  EXPECT_EQ(empties->repos, (std::vector<RepoConfig>{{"a/b", "", ""}}));
}

TEST(ParseConfig, ReadsEveryFormOfRepositoryList) {
  // Key names match by exact case, so "User" is one more unknown key and is ignored, like the
  // unknown table and the extra key in an entry. Single quotes make a TOML literal string, in
  // which the backslashes of the path stand for themselves.
  auto config =
      parse_config("\xEF\xBB\xBF" // a byte-order mark is skipped
                   "User = 'ignored'\n"
                   "server_url = \"s\"\nuser = \"u\"\npoll_interval_secs = 0x10\n"
                   "unknown = { deep = [1, 2] }\n"
                   "[[repos]]\nfull_name = \"a/one\"\npath = 'C:\\work\\one'\nextra = 1\n"
                   "[[repos]]\nfull_name = \"a/two\"\npath = \"/w/two\"\nbase_branch = \"dev\"\n"
                   "[[unknown_tables]]\nx = 1\n");
  ASSERT_TRUE(config) << config.error().display();
  EXPECT_EQ(config->user, "u");
  EXPECT_EQ(config->poll_interval_secs, 16u);
  EXPECT_EQ(config->repos, (std::vector<RepoConfig>{{"a/one", "C:\\work\\one", "main"},
                                                    {"a/two", "/w/two", "dev"}}));

  // An entry written as an array is read by position: name, path, then branch. Two elements are
  // enough, the branch then being "main", and a fourth is dropped.
  auto inline_forms = parse_config(std::string(minimal) +
                                   "repos = [{ full_name = 'a/b', path = '/p' }, ['c/d', '/q'], "
                                   "['e/f', '/r', 'dev', 'ignored']]\n");
  ASSERT_TRUE(inline_forms) << inline_forms.error().display();
  EXPECT_EQ(inline_forms->repos,
            (std::vector<RepoConfig>{
                {"a/b", "/p", "main"}, {"c/d", "/q", "main"}, {"e/f", "/r", "dev"}}));
  EXPECT_TRUE(parse_config(std::string(minimal) + "repos = []\n")->repos.empty());
}

// The cause of each fault, and the line shown with it when the place is known.
TEST(ParseConfig, ReportsTheFirstFaultInDocumentOrder) {
  // The message is compared with detail(), which lacks the "config error: " that display() puts in
  // front. Lines and columns count from 1: in "user = 5" the value is the eighth character. A
  // missing top-level key has no place to show, while a missing key of an entry points at the
  // entry's header.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "missing field `server_url`"},
      {"user = 'u'", "missing field `server_url`"},
      {"server_url = 's'\nUser = 'u'", "missing field `user`"},
      // Keys are judged in document order, although the reader sorts them by name.
      {"user = 5\nbind = 6\nserver_url = 's'",
       "TOML parse error at line 1, column 8\n  |\n1 | user = 5\n  |        ^\n"
       "invalid type: integer `5`, expected a string"},
      {"server_url = 's'\nuser = 'u'\npoll_interval_secs = -1\n",
       "TOML parse error at line 3, column 22\n  |\n3 | poll_interval_secs = -1\n  |               "
       "       ^\n"
       "invalid value: integer `-1`, expected u64"},
      {"server_url = 's'\nuser = 'u'\npoll_interval_secs = 15.0\n",
       "TOML parse error at line 3, column 22\n  |\n3 | poll_interval_secs = 15.0\n  |             "
       "         ^\n"
       "invalid type: floating point `15.0`, expected u64"},
      {"server_url = 's'\nuser = 'u'\npoll_interval_secs = \"15\"\n",
       "TOML parse error at line 3, column 22\n  |\n3 | poll_interval_secs = \"15\"\n  |           "
       "           ^\n"
       "invalid type: string \"15\", expected u64"},
      {"server_url = 's'\nuser = 'u'\n[repos]\nfull_name = 'a/b'\n",
       "TOML parse error at line 3, column 1\n  |\n3 | [repos]\n  | ^\n"
       "invalid type: map, expected a sequence"},
      {"server_url = 's'\nuser = 'u'\n[[repos]]\nfull_name = 'a/b'\n",
       "TOML parse error at line 3, column 1\n  |\n3 | [[repos]]\n  | ^\nmissing field `path`"},
      {"server_url = 's'\nuser = 'u'\n[[repos]]\nbase_branch = 'x'\npath = 5\n",
       "TOML parse error at line 5, column 8\n  |\n5 | path = 5\n  |        ^\n"
       "invalid type: integer `5`, expected path string"},
      {"server_url = 's'\nuser = 'u'\nrepos = [['a/b']]\n",
       "TOML parse error at line 3, column 10\n  |\n3 | repos = [['a/b']]\n  |          ^\n"
       "invalid length 1, expected struct RepoConfig with 3 elements"},
      // One project twice: both entries are named, whatever form each takes.
      {"server_url = 's'\nuser = 'u'\n[[repos]]\nfull_name = 'a/b'\npath = '/w'\n[[repos]]\n"
       "full_name = 'c/d'\npath = '/x'\n[[repos]]\npath = '/tmp'\nfull_name = 'a/b'\n",
       "TOML parse error at line 9, column 1\n  |\n9 | [[repos]]\n  | ^\n"
       "`full_name` \"a/b\" is listed twice in `repos`: the entry at line 3 and this one"},
      {"server_url = 's'\nuser = 'u'\nrepos = [['a/b', '/w'], ['a/b', '/tmp']]\n",
       "TOML parse error at line 3, column 25\n  |\n3 | repos = [['a/b', '/w'], ['a/b', '/tmp']]\n"
       "  |                         ^\n"
       "`full_name` \"a/b\" is listed twice in `repos`: the entry at line 3 and this one"},
      {"server_url = 's'\nuser = 'u'\nrepos = ['a/b']\n",
       "TOML parse error at line 3, column 10\n  |\n3 | repos = ['a/b']\n  |          ^\n"
       "invalid type: string \"a/b\", expected struct RepoConfig"},
  };
  // Faults in keys that are present come before missing ones: the entry with path = 5 also lacks
  // full_name, yet the path is reported. For a name listed twice the caret marks the second entry;
  // in the inline list the first entry fills columns 10 to 22, so the second starts at 25.
  for (const auto& c : cases) {
    auto config = parse_config(c.text);
    ASSERT_FALSE(config) << c.text;
    EXPECT_EQ(config.error().kind(), CoreError::Kind::Config);
    EXPECT_EQ(config.error().detail(), c.message) << c.text;
  }
}

TEST(ParseConfig, ReportsSyntaxErrorsWithTheirPlace) {
  // In turn: a key given twice, a backslash followed by "w", which is no TOML escape, a key
  // without a value, and a table defined twice. Only the start of each message is compared, which
  // leaves the rest of the wording free.
  for (const char* text : {"server_url = 's'\nserver_url = 't'\n", "path = \"C:\\work\"\n",
                           "user = \n", "[a]\nx = 1\n[a]\n"}) {
    auto config = parse_config(text);
    ASSERT_FALSE(config) << text;
    EXPECT_TRUE(config.error().display().starts_with("config error: TOML parse error at line "))
        << config.error().display();
  }
}

TEST(ConfigToToml, WritesTheFixedLayout) {
  Config config{"https://git.example.com/", "ann", 15, "127.0.0.1:48710", {}};
  EXPECT_EQ(*config_to_toml(config),
            "server_url = \"https://git.example.com/\"\nuser = \"ann\"\n"
            "poll_interval_secs = 15\nbind = \"127.0.0.1:48710\"\nrepos = []\n");
  // Brings in what the first case lacks: backslashes, letters outside ASCII and double quotes. The
  // expected text is a golden file under the source directory, so a change of layout needs that
  // file changed too.
  config.repos = {{"team/game", "C:\\work\\game", "main"},
                  {"team/\xC3\xA9t\xC3\xA9", "/home/ann/\xC3\xA9t\xC3\xA9", "say \"hi\""}};
  EXPECT_EQ(*config_to_toml(config), test::read_file(std::filesystem::path(BRINDLE_SOURCE_DIR) /
                                                     "tests/core/model/golden/config.toml"));
}

TEST(ConfigToToml, EveryTextReadsBackUnchanged) {
  // The space after \x07 is needed: a hex escape takes every hex digit that follows, so "\x07del"
  // would swallow the "d" and the "e".
  for (std::string text : {"plain", "C:\\dir", "it's \"quoted\"", "it's C:\\x", "line\nbreak",
                           "tab\there", "bell\x07 del\x7F", "cr\r", "'", "\"", ""}) {
    // One text fills every string field and the path, so each place that writes a string has to
    // quote it properly. The empty text shows that no field is replaced by its default on the way
    // back.
    Config config{text, text, 1, text, {{text, text, text}}};
    auto written = config_to_toml(config);
    ASSERT_TRUE(written);
    auto read = parse_config(*written);
    ASSERT_TRUE(read) << *written << read.error().display();
    EXPECT_EQ(*read, config) << *written;
  }
}

TEST(ConfigToToml, RefusesAPathThatIsNotUtf8) {
  // The byte FF occurs nowhere in valid UTF-8, and a TOML file must be UTF-8, so such a path has
  // no spelling in the file. The writer returns an error and no text.
  Config config{"s", "u", 15, "b", {{"a/b", std::filesystem::path("/w/\xFF"), "main"}}};
  auto written = config_to_toml(config);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().display(), "config error: path contains invalid UTF-8 characters");
}

TEST(UpsertRepoConfig, ReplacesEveryEntryOfTheSameNameAtTheEnd) {
  Config config;
  config.repos = {{"a/x", "/1", "main"}, {"b/y", "/2", "main"}, {"a/x", "/3", "dev"}};
  // Both "a/x" entries go and the new one is appended, which leaves "b/y" first and two entries in
  // all.
  upsert_repo_config(config, {"a/x", "/4", "next"});
  EXPECT_EQ(config.repos, (std::vector<RepoConfig>{{"b/y", "/2", "main"}, {"a/x", "/4", "next"}}));
  // Names are compared by exact case, so "A/X" counts as another repository and the list grows
  // from 2 to 3.
  upsert_repo_config(config, {"A/X", "/5", "main"});
  EXPECT_EQ(config.repos.size(), 3u);
  EXPECT_EQ(config.repos.back().full_name, "A/X");
}

} // namespace
} // namespace brindle
