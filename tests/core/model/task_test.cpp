/*
 * Checks the task type on its own, without a store: how a name becomes a slug and a branch, how an
 * owner/name text is split, and how a task is written as JSON and read back. Writing has one
 * canonical form, while reading accepts several, so the JSON tests read loose input and compare
 * what is written afterwards. Damaged input must give a Json error that names the faulty field.
 */
#include "core/model/task.hpp"

#include <gtest/gtest.h>

namespace brindle {
namespace {

// A run of other characters becomes one hyphen, with none left at either end, and letters are
// lower-cased: "--Main  Menu--" gives "main-menu". When no ASCII letter or digit remains the slug
// is "task", so a branch name has a last part even then.
TEST(Slugify, KeepsAsciiLettersAndDigitsJoinedBySingleHyphens) {
  struct Case {
    const char* name;
    const char* slug;
  } cases[] = {
      {"Fix the door (second try)", "fix-the-door-second-try"},
      {"--Main  Menu--", "main-menu"},
      {"\xC3\x9C"
       "ber cool",
       "ber-cool"}, // Über: the accented letter is a separator
      {"Level 2 \xE2\x80\x94 Boss", "level-2-boss"},
      {"ABC123", "abc123"},
      {"!!!", "task"},
      {"", "task"},
      {"\xE6\x97\xA5\xE6\x9C\xAC", "task"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(slugify(c.name), c.slug) << c.name;
}

TEST(NewTask, IsActiveOnTheUsersWipBranch) {
  Task a = new_task("ann", "team/game", "Fix door!");
  EXPECT_EQ(a.slug, "fix-door");
  EXPECT_EQ(a.branch, "wip/ann/fix-door");
  EXPECT_EQ(a.name, "Fix door!");
  EXPECT_EQ(a.repo, "team/game");
  EXPECT_EQ(a.state, TaskState::Active);
  EXPECT_FALSE(a.pr_number);
  EXPECT_TRUE(a.files.empty());
  EXPECT_EQ(a.created_at, a.updated_at);
  // Same slug, same branch; ids differ.
  Task b = new_task("ann", "team/game", "fix  DOOR");
  // The double space and the capitals vanish in the slug, so the branch does not tell two tasks
  // apart; the id does.
  EXPECT_EQ(b.branch, a.branch);
  EXPECT_NE(b.id, a.id);
  EXPECT_EQ(new_task("bo", "team/game", "???").branch, "wip/bo/task");

  Timestamp before = a.updated_at;
  touch_task(a);
  // Not strictly greater, because the clock may not have moved between the two calls. created_at
  // still equals the old value, since both times started out the same.
  EXPECT_GE(a.updated_at, before);
  EXPECT_EQ(a.created_at, before);
}

TEST(SplitOwnerName, SplitsAtTheFirstSlash) {
  EXPECT_EQ(*split_owner_name("team/game"), (std::pair<std::string, std::string>{"team", "game"}));
  // An empty owner is accepted; only a text without a slash is refused. Any later slash stays in
  // the name.
  EXPECT_EQ(*split_owner_name("/game"), (std::pair<std::string, std::string>{"", "game"}));
  EXPECT_EQ(*split_owner_name("a/b/c"), (std::pair<std::string, std::string>{"a", "b/c"}));
  auto bad = split_owner_name("game");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), CoreError::Kind::Config);
  EXPECT_EQ(bad.error().display(), "config error: invalid repo 'game', expected owner/name");
}

Task sample() {
  Task t;
  t.id = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  t.name = "Door \"v2\"\t\xC3\xBC";
  t.slug = "door-v2";
  t.repo = "team/game";
  t.branch = "wip/ann/door-v2";
  // Given out of order: the set sorts by byte value, so "B.psd" is written before "b.psd".
  t.files = {"b.psd", "B.psd"};
  t.created_at = *parse_rfc3339("2025-01-02T03:04:05.123Z");
  t.updated_at = *parse_rfc3339("2025-01-02T03:04:05Z");
  return t;
}

TEST(TaskJson, CompactFormHasEveryKeyInOrder) {
  // A missing pull request is written as null rather than left out, and ü is written as it is,
  // while the quotes and the tab are escaped.
  EXPECT_EQ(
      serialize_task(sample()),
      R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","name":"Door \"v2\"\tü","slug":"door-v2",)"
      R"("repo":"team/game","branch":"wip/ann/door-v2","pr_number":null,"files":["B.psd","b.psd"],)"
      R"("state":"Active","created_at":"2025-01-02T03:04:05.123Z","updated_at":"2025-01-02T03:04:05Z"})");
}

TEST(TaskJson, ReadsHandEditedFormsAndWritesThemBackCanonically) {
  // Upper-case braced id, an offset, pr_number missing, repeated and unsorted files, unknown key.
  auto task = json::read<Task>(R"({"id": "{67E55044-10B1-426F-9247-BB680E5FE0C8}", "name": "n",
    "slug": "n", "repo": "r/r", "branch": "wip/a/n", "files": ["z", "a", "z"], "state": "Merged",
    "created_at": "2025-01-02T05:04:05+02:00", "updated_at": "2025-01-02T03:04:05.5Z", "x": [1]})");
  ASSERT_TRUE(task) << task.error().display();
  // 05:04:05 at +02:00 becomes 03:04:05Z, the half second is written with three digits as .500,
  // and the repeated "z" is kept once.
  EXPECT_EQ(serialize_task(*task),
            R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","name":"n","slug":"n","repo":"r/r",)"
            R"("branch":"wip/a/n","pr_number":null,"files":["a","z"],"state":"Merged",)"
            R"("created_at":"2025-01-02T03:04:05Z","updated_at":"2025-01-02T03:04:05.500Z"})");

  // The array form: all ten values.
  auto array = json::read<Task>(R"(["67e5504410b1426f9247bb680e5fe0c8", "n", "n", "r/r", "wip/a/n",
    12, [], "Abandoned", "2025-01-02T03:04:05Z", "2025-01-02T03:04:05Z"])");
  // Here the values are known by position alone, so none may be left out; the refused cases below
  // include an array of five.
  ASSERT_TRUE(array) << array.error().display();
  EXPECT_EQ(array->pr_number, 12u);
  EXPECT_EQ(array->state, TaskState::Abandoned);
}

TEST(TaskJson, RefusesDamagedTasksNamingTheFault) {
  // Holds the valid members that most cases share. The id is kept apart so that a case can leave
  // it out, repeat it or replace it.
  const std::string rest =
      R"("slug": "n", "repo": "r/r", "branch": "b", "files": [], )"
      R"("created_at": "2025-01-02T03:04:05Z", "updated_at": "2025-01-02T03:04:05Z")";
  const std::string id = R"("id": "67e55044-10b1-426f-9247-bb680e5fe0c8", )";
  // The first case lacks a name too, yet the state is reported: a bad value is found while
  // reading, a missing field once the object has ended.
  struct Case {
    std::string text;
    std::string message_start;
  } cases[] = {
      {"{" + id + R"("state": "active", )" + rest + "}",
       "state: unknown variant `active`, expected one of `Active`, `Submitted`, `Merged`, "
       "`Abandoned`"},
      {"{" + id + R"("name": "n", )" + rest + "}", "missing field `state`"},
      {std::string("{") + R"("name": "n", "state": "Active", )" + rest + "}", "missing field `id`"},
      {"{" + id + id + R"("name": "n", "state": "Active", )" + rest + "}", "duplicate field `id`"},
      {"{" + std::string(R"("id": "67e55044", "name": "n", "state": "Active", )") + rest + "}",
       "id: invalid value: string \"67e55044\", expected a UUID"},
      {"{" + id + R"("name": "n", "state": "Active", "pr_number": -3, )" + rest + "}",
       "pr_number: invalid value: integer `-3`, expected u64"},
      {"{" + id + R"("name": "n", "state": "Active", "pr_number": "7", )" + rest + "}",
       "pr_number: invalid type: string \"7\", expected u64"},
      {R"(["67e55044-10b1-426f-9247-bb680e5fe0c8", "n", "n", "r", "b"])",
       "invalid length 5, expected struct Task with 10 elements"},
  };
  for (const auto& c : cases) {
    auto task = json::read<Task>(c.text);
    ASSERT_FALSE(task) << c.text;
    EXPECT_EQ(task.error().kind(), CoreError::Kind::Json);
    // Adding " at line " makes the whole message count up to the position, which differs with each
    // text and is left unchecked.
    EXPECT_TRUE(task.error().display().starts_with(c.message_start + " at line "))
        << task.error().display();
  }
}

} // namespace
} // namespace brindle
