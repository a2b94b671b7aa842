/*
 * Checks pieces of the service by calling them directly, with no service process: the tail of the
 * log, the text of a startup error, the API token file, the WebSocket handshake and the JSON of
 * the task list. Tests with many inputs run a table of cases through one loop, and those that need
 * files keep them in a temporary folder of their own. Expected texts are compared byte for byte in
 * most places, so a change of a message or of the layout shows up here.
 */
#include "core/model/task.hpp"
#include "core/util/json.hpp"
#include "daemon/api/log_tail.hpp"
#include "daemon/api/task_list_json.hpp"
#include "daemon/api/websocket_handshake.hpp"
#include "daemon/api_token.hpp"
#include "daemon/startup_report.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace brindle;
using namespace brindle::daemon;
using brindle::test::TempDir;

namespace {

std::string numbered_lines(int from, int to, std::string_view end = "\n") {
  std::string text;
  for (int i = from; i <= to; ++i)
    text += "line " + std::to_string(i) + std::string(end);
  return text;
}

} // namespace

// The tail is at most 600 lines joined by "\n", with no line end after the last one. A "\r" goes
// only together with the "\n" after it, and bytes that are not UTF-8 come back as U+FFFD.
TEST(LogTail, KeepsTheLastLinesAsSplitFromTheWholeFile) {
  TempDir dir;
  auto file = dir / "brindled.log";
  struct Case {
    std::string content;
    std::string expected;
  };
  const Case cases[] = {
      {numbered_lines(1, 599), numbered_lines(1, 598) + "line 599"},
      {numbered_lines(1, 600), numbered_lines(1, 599) + "line 600"},
      {numbered_lines(1, 601), numbered_lines(2, 600) + "line 601"},
      {"a\r\nb\r\n", "a\nb"},
      {"a\n\nb", "a\n\nb"}, // empty lines count; a last line without "\n" too
      {"a\rb\n", "a\rb"},   // a lone "\r" stays
      {"", ""},
      {"ok\ncut \xe2\x82", "ok\ncut \xef\xbf\xbd"}, // cut mid-character: U+FFFD, not ""
      {"bad \xff here\n", "bad \xef\xbf\xbd here"},
  };
  for (const auto& c : cases) {
    test::write_file(file, c.content);
    EXPECT_EQ(api::read_log_tail(file, 600), c.expected) << c.content.substr(0, 40);
  }
  // Neither a missing file nor a folder in its place is an error; both read as an empty log.
  EXPECT_EQ(api::read_log_tail(dir / "missing.log", 600), "");
  EXPECT_EQ(api::read_log_tail(dir.path(), 600), "");

  // A file far larger than what is read, with lines that straddle the reading chunks.
  std::string big;
  // The run of x grows from 0 to 96 characters and starts over, so line ends fall at shifting
  // offsets. The whole comes to over 2 MB.
  for (int i = 0; i < 40000; ++i)
    big += std::string(static_cast<std::size_t>(i % 97), 'x') + " #" + std::to_string(i) + "\r\n";
  test::write_file(file, big);
  std::string expected;
  for (int i = 40000 - 600; i < 40000; ++i)
    expected += (expected.empty() ? "" : "\n") +
                std::string(static_cast<std::size_t>(i % 97), 'x') + " #" + std::to_string(i);
  EXPECT_EQ(api::read_log_tail(file, 600), expected);

  // Just after a rotation the rest comes from the end of the file before it.
  auto older = dir / "brindled.log.1";
  test::write_file(older, numbered_lines(1, 1000));
  test::write_file(file, "new 1\nnew 2\n");
  // The two new lines count towards the 600, which leaves 598 for the older file: 403 to 1000.
  EXPECT_EQ(api::read_log_tail(file, 600), numbered_lines(403, 1000) + "new 1\nnew 2");
  test::write_file(file, "");
  // An empty current file adds no line of its own, so all 600 come from the older one: 401 to
  // 1000.
  EXPECT_EQ(api::read_log_tail(file, 600), numbered_lines(401, 999) + "line 1000");
  test::write_file(older, "a\nb"); // a last line without its "\n" stays a line of its own
  test::write_file(file, "c\n");
  EXPECT_EQ(api::read_log_tail(file, 600), "a\nb\nc");
}

// The first value is the headline and the list holds its causes, outermost first. Without causes
// the "Caused by" part is left out, and a single cause gets no number.
TEST(StartupReport, LayoutWithNoneOneAndSeveralCauses) {
  EXPECT_EQ(format_startup_report({"config error: missing field `user`", {}}),
            "Error: config error: missing field `user`\n");
  EXPECT_EQ(
      format_startup_report({"binding 127.0.0.1:48710", {"Address already in use (os error 98)"}}),
      "Error: binding 127.0.0.1:48710\n\nCaused by:\n    Address already in use (os error 98)\n");
  // Several causes are numbered from 0. A further line of the same cause is indented by seven
  // blanks, the width of "    0: ", so it lines up with the text above it.
  EXPECT_EQ(format_startup_report({"outer", {"first\nsecond line", "root"}}),
            "Error: outer\n\nCaused by:\n    0: first\n       second line\n    1: root\n");
  // Error 2 is ENOENT on Linux. The context becomes the headline and the error moves down to be
  // its cause.
  auto io = CoreError::from_errno(2);
  auto report = StartupError::with_context("reading config /x/config.toml", io);
  EXPECT_EQ(format_startup_report(report), "Error: reading config /x/config.toml\n\nCaused by:\n"
                                           "    No such file or directory (os error 2)\n");
}

// A token is kept when, after blanks and line ends around it are trimmed, it has at least 32
// characters, all visible ASCII and none a ",". Otherwise a new one is made and takes its place in
// the file.
TEST(ApiToken, KeepsAUsableTokenAndReplacesAnythingElse) {
  TempDir dir;
  auto file = dir / "api-token";
  struct Case {
    std::optional<std::string> content; // none: no file
    std::optional<std::string> kept;    // none: a new token is made
  };
  // Exactly 32 characters, the shortest length that is kept; the row with substr(1) tests one
  // fewer.
  const std::string k32 = "0123456789abcdef0123456789ABCDEF";
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t\n", std::nullopt},
      {"  " + k32 + " \r\n", k32},
      {k32 + "\"\\'~!", k32 + "\"\\'~!"}, // any visible ASCII but ","
      {"a", std::nullopt},                // short enough to guess
      {k32.substr(1), std::nullopt},      // 31 characters
      {k32 + ",x", std::nullopt},         // a "," splits WebSocket protocol items
      {k32 + " x", std::nullopt},         // a blank could never pass the protocol item check
      {k32 + "\xc3\xa9", std::nullopt},   // not visible ASCII
      {k32 + "\xff\xfe", std::nullopt},   // not UTF-8
  };
  for (const auto& c : cases) {
    // The file of the case before would otherwise still be there for the row that needs none.
    std::filesystem::remove(file);
    if (c.content)
      test::write_file(file, *c.content);
    auto token = load_or_create_api_token(file);
    ASSERT_TRUE(token) << token.error().display();
    if (c.kept) {
      EXPECT_EQ(*token, *c.kept);
    } else {
      // A new token is a UUID in its text form, 32 hex digits and 4 hyphens, which is long enough
      // to be kept at the next start.
      EXPECT_EQ(token->size(), 36u);
      EXPECT_TRUE(Uuid::parse(*token)) << *token;
    }
    // Holds for kept tokens as well: the row with blanks around k32 leaves a file with just k32.
    EXPECT_EQ(test::read_file(file), *token); // the token alone, no line end
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Only the owner may read or write it, also when the file was there before the call.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // A token the service made survives the next start unchanged.
  auto first = load_or_create_api_token(file);
  // The file still holds the token made for the last row, so both calls have to read it back and
  // not make another.
  auto second = load_or_create_api_token(file);
  EXPECT_EQ(*first, *second);
}

// Each row changes one good request and names the refusal it must get. The order of the checks
// matters where more than one thing is wrong, since only the first failure is answered.
TEST(WebSocketHandshake, ChecksInOrderWithTheirOwnAnswers) {
  using api::http::field;
  // Passes every check. The mixed case of "Upgrade" and "WebSocket" and the list in Connection are
  // deliberate: names match whatever their case, and "upgrade" may be one item of several.
  auto good = [] {
    api::RequestHead head;
    head.method(api::http::verb::get);
    head.version(11);
    head.set(field::connection, "keep-alive, Upgrade");
    head.set(field::upgrade, "WebSocket");
    head.set(field::sec_websocket_version, "13");
    head.set(field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    return head;
  };
  struct Case {
    std::function<void(api::RequestHead&)> change;
    unsigned status; // 0: accepted
    std::string text;
  };
  const Case cases[] = {
      {[](auto&) {}, 0, ""},
      {[](auto& h) { h.method(api::http::verb::head); }, 405, "Request method must be `GET`"},
      {[](auto& h) { h.erase(field::connection); }, 400,
       "Connection header did not include 'upgrade'"},
      {[](auto& h) {
         // Both headers are wrong here, and the answer names Connection because it is checked
         // before Upgrade.
         h.set(field::connection, "close");
         h.erase(field::upgrade);
       },
       400, "Connection header did not include 'upgrade'"},
      {[](auto& h) { h.set(field::upgrade, "h2c"); }, 400,
       "`Upgrade` header did not include 'websocket'"},
      {[](auto& h) { h.set(field::sec_websocket_version, "8"); }, 400,
       "`Sec-WebSocket-Version` header did not include '13'"},
      {[](auto& h) { h.erase(field::sec_websocket_key); }, 400,
       "`Sec-WebSocket-Key` header missing"},
      {[](auto& h) { h.version(10); }, 426,
       "WebSocket request couldn't be upgraded since no upgrade state was present"},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so no change carries over to the next.
    auto head = good();
    c.change(head);
    auto refusal = api::check_websocket_handshake(head);
    if (c.status == 0) {
      EXPECT_FALSE(refusal) << refusal->text;
    } else {
      // Stops the test here, as the lines below read through `refusal`.
      ASSERT_TRUE(refusal) << c.text;
      EXPECT_EQ(refusal->status, c.status);
      EXPECT_EQ(refusal->text, c.text);
    }
  }

  // "bearer" may stand anywhere in the list, with blanks around it, but its case must match. A
  // byte outside ASCII makes the whole offer count as none, even with "bearer" in it.
  for (auto [offer, bearer] :
       std::initializer_list<std::pair<const char*, bool>>{{"bearer, tok", true},
                                                           {"tok,bearer", true},
                                                           {" bearer ", true},
                                                           {"tok", false},
                                                           {"Bearer, tok", false},
                                                           {"bearer, caf\xc3\xa9", false}}) {
    auto head = good();
    head.set(field::sec_websocket_protocol, offer);
    EXPECT_EQ(api::offers_bearer(head), bearer) << offer;
  }
  EXPECT_FALSE(api::offers_bearer(good()));
}

// write_task_list() has to give the same bytes as json::write() for the same tasks, so the two
// must change together when a task gains or loses a key.
TEST(TaskListJson, SameBytesAsTheGenericWriter) {
  std::vector<Task> tasks;
  // Names that need escaping, or none at all: quotes, a backslash, a tab, a line end, a control
  // character, UTF-8 beyond ASCII and the empty name.
  for (auto name :
       {"Hero pass", "Quote \" and \\ backslash", "Tab\tnew\nline \x01 caf\xc3\xa9", ""}) {
    auto task = new_task("alice", "team/game", name);
    task.files = {"art/hero.psd", "levels/one \"x\".umap"};
    tasks.push_back(task);
  }
  // Now the list also has a task with a pull request number and another state, and one with no
  // files.
  tasks[1].pr_number = 42;
  tasks[1].state = TaskState::Submitted;
  tasks[2].files.clear();
  // What only tasks.json keeps beside a task (the commit a check-in pushed) is no key of it.
  tasks[1].pushed_commit = "0123456789abcdef0123456789abcdef01234567";
  EXPECT_EQ(api::write_task_list(tasks), json::write(tasks));
  EXPECT_EQ(api::write_task_list(std::vector<Task>{}), "[]");
  // A merge without the task's work is named only while it is so.
  tasks[1].state = TaskState::Merged;
  tasks[1].unmerged_work = true;
  // The closing brace in the searched text pins the key as the last one, right after updated_at.
  EXPECT_NE(api::write_task_list(tasks).find("\"updated_at\":\"" +
                                             format_rfc3339(tasks[1].updated_at) +
                                             "\",\"unmerged_work\":true}"),
            std::string::npos);

  // Leaves one task, whose name is not valid UTF-8: the bad byte is written as U+FFFD and the rest
  // of the name stays.
  tasks.resize(1);
  tasks[0].name = "bad \xff byte";
  EXPECT_NE(api::write_task_list(tasks).find("\"name\":\"bad \xef\xbf\xbd byte\""),
            std::string::npos);
}

// The snapshot hands out a pointer to finished text. refresh() puts a new text in its place only
// after a change in the store, so comparing pointers shows whether it was written again.
TEST(TaskListJson, SnapshotIsRewrittenOnlyWhenTheTasksChange) {
  TempDir dir;
  TaskStore store(dir / "tasks.json");
  api::TaskListSnapshot snapshot;
  // Readable before the first refresh, as an empty list.
  EXPECT_EQ(*snapshot.current(), "[]");
  snapshot.refresh(store);
  EXPECT_EQ(*snapshot.current(), "[]");

  auto task = new_task("alice", "team/game", "One");
  ASSERT_TRUE(store.put_task(task));
  snapshot.refresh(store);
  auto first = snapshot.current();
  EXPECT_EQ(*first, json::write(std::vector<Task>{task}));
  snapshot.refresh(store);
  EXPECT_EQ(snapshot.current(), first); // the same text object

  // A change that could not be saved is no change: the list stays what tasks.json holds.
  std::filesystem::remove(dir / "tasks.json");
  // A folder that is not empty, in place of the file, makes the save fail.
  std::filesystem::create_directories(dir / "tasks.json" / "in-the-way");
  EXPECT_FALSE(store.add_task_files(task.id, {"art/hero.psd"}));
  snapshot.refresh(store);
  EXPECT_EQ(snapshot.current(), first);

  // With the folder gone the same change can be saved, and now it must show.
  std::filesystem::remove_all(dir / "tasks.json");
  ASSERT_TRUE(store.add_task_files(task.id, {"art/hero.psd"}));
  snapshot.refresh(store);
  auto changed = snapshot.current();
  EXPECT_NE(changed, first);
  // Compared with the store's own tasks, because the local `task` never got the added file.
  EXPECT_EQ(*changed, json::write(store.snapshot_tasks()));
  // A request still writing the earlier text keeps it whole.
  EXPECT_EQ(*first, json::write(std::vector<Task>{task}));
}
