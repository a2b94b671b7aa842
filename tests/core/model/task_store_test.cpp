/*
 * Checks that a task store and its JSON file stay in step, byte for byte and through every kind of
 * change. A test builds a TaskStore on a path in its own temporary folder, or writes text there
 * and loads it, then changes the store and compares memory with the file or with a second load.
 * The changing calls save by themselves, so a test seldom calls save(), and several delete the
 * file first to see whether a call wrote it again. Failures are provoked with real file system
 * states, such as a folder in the file's place, and checked by their exact message.
 */
#include "core/model/task_store.hpp"
#include "core/platform/read_file.hpp"
#include "tests/support/task_file_tree.hpp"

#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

#include <algorithm>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brindle {
namespace {

namespace fs = std::filesystem;

class TaskStoreTest : public ::testing::Test {
protected:
  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before the next call reads it. Binary mode keeps the bytes as given.
  void write(const std::string& text) { std::ofstream(file_, std::ios::binary) << text; }
  // The file must exist, since the result is dereferenced unchecked. Tests that expect no save ask
  // fs::exists instead.
  std::string content() { return *platform::read_file(file_, TaskStore::max_file_bytes); }

  // The name comes from the number of files, so two files give "work 2", and tasks with equally
  // many files share name, slug and branch but not id. The state is set directly, without the
  // steps that a submit or merge goes through.
  static Task task_in(const std::string& repo, std::set<std::string> files,
                      TaskState state = TaskState::Active) {
    Task t = new_task("ann", repo, "work " + std::to_string(files.size()));
    t.files = std::move(files);
    t.state = state;
    return t;
  }

  // Must stay above file_, whose initializer uses it: members are initialised in the order they
  // are declared.
  test::TempDir dir_;
  fs::path file_ = dir_ / "tasks.json";
};

TEST_F(TaskStoreTest, WritesTheExactFileLayout) {
  TaskStore store(file_);
  ASSERT_TRUE(store.save());
  // With nothing merged there is no pending_releases key, and the text ends without a newline.
  EXPECT_EQ(content(), "{\n  \"tasks\": [],\n  \"active\": {}\n}");

  Task t;
  t.id = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  // The literal is split after \xBC because a hex escape takes every hex digit that follows, and
  // "be" would be read as part of it.
  t.name = "Door \"v2\"\t\xC3\xBC"
           "ber";
  t.slug = slugify(t.name);
  t.repo = "team/game";
  t.branch = "wip/ann/" + t.slug;
  t.pr_number = 7;
  // Two paths that differ only in case are two files and must both be written.
  t.files = {"art/door.psd", "Art/door.psd"};
  t.state = TaskState::Submitted;
  // One time has a fraction and the other has none, so both ways of writing a time are covered.
  t.created_at = *parse_rfc3339("2025-01-02T03:04:05.123456700Z");
  t.updated_at = *parse_rfc3339("2025-01-02T03:04:06Z");
  ASSERT_TRUE(store.put_task(t));
  ASSERT_TRUE(store.set_active_task("team/game", t.id));
  // The golden file is compared byte for byte, so a deliberate change of layout has to change that
  // file too.
  EXPECT_EQ(content(), *platform::read_file(fs::path(BRINDLE_SOURCE_DIR) /
                                                "tests/core/model/golden/tasks.json",
                                            TaskStore::max_file_bytes));

  // What was written loads back as the same store.
  auto loaded = load_task_store(file_);
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(loaded->tasks(), store.tasks());
  EXPECT_EQ(loaded->active(), store.active());
}

TEST_F(TaskStoreTest, WritesWhatTheGenericJsonTreeWrites) {
  // Each text covers one case of JSON escaping or of UTF-8, well formed or not: \xED\xA0\x80 would
  // be U+D800, a surrogate, and \xF4\x90\x80\x80 would be U+110000, one past the last code point.
  // The text with a nul gives its length, 12, because the string would otherwise end at the nul.
  const std::string odd[] = {
      "plain",
      "",
      "quote \" and back\\slash / slash",
      std::string("nul \0 inside", 12),
      "controls \x01\x08\x09\x0a\x0c\x0d\x1b\x1f\x7f end",
      "B\xC3\xBChne \xE2\x82\xAC \xF0\x9F\x8E\xA8 \xE6\xBC\xA2",
      "lone \x80 continuation",
      "cut \xE2\x82",
      "cut at the end \xF0\x9F\x8E",
      "overlong \xC0\xAF and \xE0\x80\x80",
      "surrogate \xED\xA0\x80 and past U+10FFFF \xF4\x90\x80\x80",
      "\xFF\xFE bytes never in UTF-8",
      "broken then good \xE2\x28\xA1 \xC3\xA9",
  };
  // The fill functions return void because a failing ASSERT_ macro returns from the function it
  // stands in. Such a failure ends the fill, and the comparisons after it still run.
  struct Case {
    const char* what;
    std::function<void(TaskStore&)> fill;
  };
  // Overwrites what new_task derived, so the raw text reaches the slug, repo and branch without
  // passing through slugify. An empty text gives the files "", ".psd" and "Art/".
  auto with_name = [](const std::string& text, TaskState state) {
    Task t = new_task("ann", "team/game", "x");
    t.name = text;
    t.slug = text;
    t.repo = "team/" + text;
    t.branch = "wip/ann/" + text;
    t.files = {text, text + ".psd", "Art/" + text};
    t.state = state;
    return t;
  };
  const Case cases[] = {
      {"empty store", [](TaskStore&) {}},
      {"odd texts everywhere",
       [&](TaskStore& store) {
         // The 13 texts take n from 0 to 12: odd n is Submitted, even n is Active, and 0, 3, 6, 9
         // and 12 get the largest unsigned 64-bit number as pull request. The others have none, so
         // both forms of the field are written.
         int n = 0;
         for (const auto& text : odd) {
           Task t = with_name(text, n % 2 ? TaskState::Submitted : TaskState::Active);
           if (n % 3 == 0)
             t.pr_number = 18446744073709551615u;
           ASSERT_TRUE(store.put_task(t));
           ASSERT_TRUE(store.set_active_task(text, t.id));
           ++n;
         }
       }},
      {"empty files set and abandoned",
       [&](TaskStore& store) {
         Task t = task_in("team/game", {}, TaskState::Abandoned);
         ASSERT_TRUE(store.put_task(t));
       }},
      {"merged without pending releases",
       [&](TaskStore& store) {
         // Put in as Merged directly, so no release is recorded for its file, unlike a merge made
         // with mark_task_merged and a list of releases.
         ASSERT_TRUE(store.put_task(task_in("team/game", {"a.psd"}, TaskState::Merged)));
       }},
      {"pending releases with and without lock ids",
       [&](TaskStore& store) {
         Task t = task_in("team/game", {"a.psd"}, TaskState::Submitted);
         ASSERT_TRUE(store.put_task(t));
         std::vector<PendingRelease> releases;
         for (const auto& text : odd)
           releases.push_back({t.id, text, text, text});
         // These two have no lock id, and the second carries a time as well, so the optional parts
         // are written in different combinations.
         releases.push_back({t.id, "team/game", "b.psd", std::nullopt});
         releases.push_back({t.id, "team/game", "c.psd", std::nullopt, "2026-12-18T05:00:00Z"});
         ASSERT_TRUE(store.mark_task_merged(t.id, releases));
       }},
      {"pushed work, merged with and without it",
       [&](TaskStore& store) {
         Task pushed = task_in("team/game", {"a.psd"}, TaskState::Submitted);
         // The text with quotes and backslashes, so the commit has to be escaped like any other
         // string.
         pushed.pushed_commit = std::string(odd[2]);
         ASSERT_TRUE(store.put_task(pushed));
         Task left_out = task_in("team/game", {"b.psd"}, TaskState::Merged);
         left_out.pushed_commit = "0123456789abcdef0123456789abcdef01234567";
         left_out.unmerged_work = true;
         ASSERT_TRUE(store.put_task(left_out));
         // A third task with neither a commit nor the flag stands beside the two that have them.
         ASSERT_TRUE(store.put_task(task_in("team/game", {"c.psd"}, TaskState::Active)));
       }},
      {"pending releases left by a task no longer merged",
       [&](TaskStore& store) {
         Task t = task_in("team/game", {"a.psd"}, TaskState::Submitted);
         ASSERT_TRUE(store.put_task(t));
         ASSERT_TRUE(store.mark_task_merged(t.id, {{t.id, "team/game", "a.psd", "3"}}));
         // t is still the copy made before the merge. Putting it back as Active replaces the
         // Merged task in the store, while the release recorded by the merge is not dropped.
         t.state = TaskState::Active;
         ASSERT_TRUE(store.put_task(t));
       }},
      {"many tasks, several repositories",
       [&](TaskStore& store) {
         // Task 9, for example, goes to team/r2 with the file a9.psd and state value 1. Each
         // repository has one active entry, which later tasks replace: team/r1 ends with task 43,
         // so 50 calls leave 7 entries.
         for (int i = 0; i < 50; ++i) {
           Task t = task_in("team/r" + std::to_string(i % 7), {"a" + std::to_string(i) + ".psd"},
                            static_cast<TaskState>(i % 4));
           ASSERT_TRUE(store.put_task(t));
           ASSERT_TRUE(store.set_active_task(t.repo, t.id));
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the previous case's file, so content() below can only show what this case saved.
    fs::remove(file_);
    TaskStore store(file_);
    c.fill(store);
    EXPECT_EQ(store.to_file_text(), test::task_file_tree_text(store));
    // The empty case saves nothing, so there is no file for content() to read.
    if (!store.tasks().empty()) {
      EXPECT_EQ(content(), test::task_file_tree_text(store));
    }
  }
}

TEST_F(TaskStoreTest, AMissingFileIsAnEmptyStoreAndTheFirstChangeCreatesItsFolder) {
  fs::path nested = dir_ / "a" / "b" / "tasks.json";
  auto store = load_task_store(nested);
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->tasks().empty());
  // Loading must leave the disk alone; both missing folders are made by the save inside put_task.
  EXPECT_FALSE(fs::exists(dir_ / "a"));
  ASSERT_TRUE(store->put_task(task_in("team/game", {})));
  EXPECT_TRUE(fs::exists(nested));
}

TEST_F(TaskStoreTest, SavesAreOwnerOnlyAndWriteThroughALinkedFile) {
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky.
  // EXPECT_ is used because ASSERT_ cannot stand in a function that returns a value.
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  };
  // A file written with the umask's 0644 (as earlier versions did) is owner-only after a save.
  write("{\"tasks\": [], \"active\": {}}");
  ::chmod(file_.c_str(), 0644);
  auto store = load_task_store(file_);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->put_task(task_in("team/game", {})));
  EXPECT_EQ(mode_of(file_), 0600u);

  // A tasks.json that links to a file elsewhere stays a link, and that file gets the tasks.
  fs::create_directories(dir_ / "synced");
  const fs::path real = dir_ / "synced" / "tasks.json";
  // Moves the saved file, which already holds one task, so the task added through the link makes
  // two.
  fs::rename(file_, real);
  // A relative target is resolved from the folder that holds the link, here dir_.
  fs::create_symlink("synced/tasks.json", file_);
  auto linked = load_task_store(file_);
  ASSERT_TRUE(linked);
  ASSERT_TRUE(linked->put_task(task_in("team/other", {})));
  EXPECT_TRUE(fs::is_symlink(file_));
  auto reread = load_task_store(real);
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->tasks(), linked->tasks());
  EXPECT_EQ(reread->tasks().size(), 2u);
  EXPECT_EQ(mode_of(real), 0600u);
  // The real file is the only entry in its folder, so a save leaves no helper file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "synced"), fs::directory_iterator()), 1);
}

TEST_F(TaskStoreTest, AFileThatCannotBeReachedIsAnErrorNotAnEmptyStore) {
  // A path under a regular file, and a file in a folder we may not search: neither may start an
  // empty store that the next save would write over the real tasks.
  write("{}");
  // file_ is a regular file, so the system reports "not a directory" rather than "not found", and
  // only the latter may count as an empty store.
  auto under_file = load_task_store(file_ / "tasks.json");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().kind(), CoreError::Kind::Io);
  EXPECT_EQ(under_file.error().display(), "Not a directory (os error 20)");

  auto folder = load_task_store(dir_.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().display(), "Is a directory (os error 21)");

  if (::geteuid() != 0) { // root searches any folder
    ::chmod(dir_.path().c_str(), 0);
    // The folder's mode is put back before the assertions, because a failing ASSERT_ would leave
    // the test with the folder still closed.
    auto hidden = load_task_store(file_);
    ::chmod(dir_.path().c_str(), 0700);
    ASSERT_FALSE(hidden);
    EXPECT_EQ(hidden.error().display(), "Permission denied (os error 13)");
  }
}

TEST_F(TaskStoreTest, RefusesDamagedFilesAndLeavesThemUntouched) {
  // Columns count from 1 and mark how far reading had got. In the duplicate case the second
  // "tasks" key takes columns 29 to 35, so the fault is reported at its closing quote. A fault
  // inside a value is prefixed with its path, such as tasks[0] or active.a/b. An empty file is an
  // error, although a missing one is an empty store.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", "missing field `tasks` at line 1 column 2"},
      {"{\"tasks\": []}", "missing field `active` at line 1 column 13"},
      {"{\"tasks\": [], \"active\": {}, \"tasks\": []}",
       "duplicate field `tasks` at line 1 column 35"},
      {"{\"tasks\": [], \"active\": {}} {}", "trailing characters at line 1 column 29"},
      {"{\"tasks\": [{}], \"active\": {}}", "tasks[0]: missing field `id` at line 1 column 13"},
      {"{\"tasks\": [], \"active\": {\"a/b\": \"nope\"}}",
       "active.a/b: invalid value: string \"nope\", expected a UUID at line 1 column 38"},
      {"not json", "expected ident at line 1 column 2"},
  };
  for (const auto& c : cases) {
    write(c.text);
    auto store = load_task_store(file_);
    ASSERT_FALSE(store) << c.text;
    EXPECT_EQ(store.error().kind(), CoreError::Kind::Json);
    EXPECT_EQ(store.error().display(), c.message);
    // A refused load must not write, or a file that could still be mended by hand would be lost.
    EXPECT_EQ(content(), c.text);
  }
}

TEST_F(TaskStoreTest, LoadsTheLaterOfRepeatedIdsAndActiveEntriesAndSkipsUnknownKeys) {
  Task a = task_in("team/game", {"x"});
  // The copy keeps the id, which makes the two entries duplicates with different names.
  Task b = a;
  b.name = "later";
  // This is the array form of the file, with the tasks first and the active entries second. The
  // key r/r appears twice, and the later value is an id that belongs to no task; it is loaded all
  // the same.
  std::string text = "[[" + serialize_task(a) + "," + serialize_task(b) + "], {\"r/r\": \"" +
                     a.id.to_string() + "\", \"r/r\": \"" + Uuid{}.to_string() + "\"}]";
  write(text);
  // Has to exist before the load, whose warning it collects.
  brindle::test::LogCapture log;
  auto store = load_task_store(file_);
  ASSERT_TRUE(store) << store.error().display();
  ASSERT_EQ(store->tasks().size(), 1u);
  EXPECT_EQ(store->find_task(a.id)->name, "later");
  EXPECT_EQ(store->active().at("r/r"), Uuid{});
  // The task dropped is named.
  auto events = log.events();
  // One event for two repetitions: the repeated active entry is replaced without a warning.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_EQ(events[0].message, "task listed twice; the later one is kept");
  EXPECT_EQ(events[0].fields.at(0),
            (std::pair<std::string, std::string>("task_id", a.id.to_string())));

  // Keys nobody knows, at the top and inside a task, are read past and gone after the next save.
  std::string task_text = serialize_task(a);
  // Position 1 is just after the opening brace, so the unknown key comes before the known ones,
  // with a nested value that has to be skipped whole.
  task_text.insert(1, "\"colour\": {\"r\": [1]}, ");
  write("{\"version\": 2, \"tasks\": [" + task_text + "], \"active\": {}, \"note\": null}");
  auto extra = load_task_store(file_);
  ASSERT_TRUE(extra) << extra.error().display();
  EXPECT_EQ(extra->find_task(a.id), a);
  ASSERT_TRUE(extra->save());
  EXPECT_EQ(content(), extra->to_file_text());
  for (const char* key : {"version", "colour", "note"})
    EXPECT_EQ(content().find(key), std::string::npos) << key;
}

TEST_F(TaskStoreTest, StartingATaskDeletesFilelessActiveTasksAndRefusesWhileFilesAreHeld) {
  TaskStore store(file_);
  Task empty = task_in("team/game", {});
  Task holding = task_in("team/game", {"a.psd"});
  holding.name = "Door";
  Task submitted = task_in("team/game", {}, TaskState::Submitted);
  Task elsewhere = task_in("team/other", {});
  // Of these four only the first may be deleted: the second has a file, the third is not Active,
  // and the fourth belongs to another repository.
  for (const Task& t : {empty, holding, submitted, elsewhere})
    ASSERT_TRUE(store.put_task(t));
  ASSERT_TRUE(store.set_active_task("team/game", empty.id));

  auto refused = store.ensure_no_active_task("team/game");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "config error: You already have an active task \u201c"
            "Door\u201d with 1 checked-out "
            "file. Check it in or release those files before starting a new one.");
  // The file-less task went, with its active entry, and that was saved despite the refusal.
  EXPECT_FALSE(store.find_task(empty.id));
  EXPECT_TRUE(store.active().empty());
  // Four tasks were put and one was deleted. The count is read from the file, which proves that
  // the deletion was saved.
  EXPECT_EQ(load_task_store(file_)->tasks().size(), 3u);

  // These calls return a result around a bool: the result fails when the save fails, and the bool
  // tells whether the task was found. The star checks the bool.
  ASSERT_TRUE(*store.add_task_files(holding.id, {"b.psd"}));
  EXPECT_NE(
      store.ensure_no_active_task("team/game").error().display().find("with 2 checked-out files."),
      std::string::npos);
  // Once submitted, the task no longer blocks a new one, although it still has its two files.
  ASSERT_TRUE(*store.mark_task_submitted(holding.id, 9));
  EXPECT_TRUE(store.ensure_no_active_task("team/game"));
  EXPECT_EQ(store.tasks().size(), 3u); // Submitted tasks are never deleted
}

TEST_F(TaskStoreTest, UpdatesTouchAndSaveFoundTasksOnly) {
  TaskStore store(file_);
  Task t = task_in("team/game", {"b", "a"});
  // A default time lies before any real one, so a single touch shows without waiting for the clock
  // to move. put_task stores the time as given.
  t.updated_at = Timestamp{};
  ASSERT_TRUE(store.put_task(t));

  // An unknown id changes nothing and saves nothing.
  fs::remove(file_);
  Uuid stranger = Uuid::random_v4();
  // All four calls run while the list is built, before the loop body looks at the first result.
  for (auto found : {store.add_task_files(stranger, {"x"}), store.remove_task_files(stranger, {}),
                     store.mark_task_submitted(stranger, 1), store.mark_task_merged(stranger)}) {
    ASSERT_TRUE(found);
    EXPECT_FALSE(*found);
  }
  // The file was removed above, so it would be back if one of the calls had saved.
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_EQ(store.find_task(t.id)->updated_at, Timestamp{});

  ASSERT_TRUE(*store.add_task_files(t.id, {})); // nothing added, still touched and saved
  EXPECT_GT(store.find_task(t.id)->updated_at, Timestamp{});
  EXPECT_TRUE(fs::exists(file_));

  ASSERT_TRUE(*store.add_task_files(t.id, {"c", "a"}));
  // The files go from {a, b} to {a, b, c} by the add, where "a" is already there, and to {a, c} by
  // the removal, where "missing" matches nothing and is no error.
  ASSERT_TRUE(*store.remove_task_files(t.id, {"b", "missing"}));
  ASSERT_TRUE(*store.mark_task_submitted(t.id, 42));
  ASSERT_TRUE(*store.mark_task_merged(t.id));
  Task saved = *load_task_store(file_)->find_task(t.id);
  EXPECT_EQ(saved.files, (std::set<std::string>{"a", "c"}));
  EXPECT_EQ(saved.pr_number, 42u);
  EXPECT_EQ(saved.state, TaskState::Merged);
}

// Memory always holds what the file holds: a change whose save fails is not made at all, so what
// the service shows is what a restart would find.
TEST_F(TaskStoreTest, AChangeWhoseSaveFailsIsNotMade) {
  TaskStore store(file_);
  Task kept = task_in("team/game", {"a.psd"});
  Task fileless = task_in("team/game", {});
  Task merged = task_in("team/old", {"m.psd"}, TaskState::Submitted);
  const PendingRelease pending{merged.id, "team/old", "m.psd", "5"};
  ASSERT_TRUE(store.put_task(kept));
  ASSERT_TRUE(store.put_task(fileless));
  ASSERT_TRUE(store.put_task(merged));
  ASSERT_TRUE(store.mark_task_merged(merged.id, {pending}));
  // Fetched again because the merge changed the stored task; the comparison after the refused
  // calls needs it as it is now.
  merged = *store.find_task(merged.id);
  ASSERT_TRUE(store.set_active_task("team/game", fileless.id));
  // The text and the revision are taken before the file is blocked, as the state to which every
  // refused change must return.
  const std::string before = content();
  const auto revision = store.revision();
  fs::remove(file_);
  fs::create_directories(file_ / "blocker"); // the rename onto a non-empty folder fails

  const std::string refused = "could not save " + file_.string() + ": Is a directory (os error 21)";
  // The first argument names the call in a failure, since all of them expect the same kind and
  // message.
  auto expect_refused = [&](const char* what, const CoreError& error) {
    EXPECT_EQ(error.kind(), CoreError::Kind::Io) << what;
    EXPECT_EQ(error.display(), refused) << what;
  };
  expect_refused("add", store.add_task_files(kept.id, {"x"}).error());
  expect_refused("remove", store.remove_task_files(kept.id, {"a.psd"}).error());
  expect_refused("submit", store.mark_task_submitted(kept.id, 3).error());
  expect_refused("merge",
                 store.mark_task_merged(kept.id, {{kept.id, "team/game", "a.psd", "1"}}).error());
  // A new task and a replaced one are tried separately, because undoing the first means removing
  // an entry and undoing the second means restoring the old one. The two set_active_task calls
  // below differ in the same way.
  expect_refused("put", store.put_task(task_in("team/other", {})).error());
  Task renamed = kept;
  renamed.name = "renamed";
  expect_refused("put over", store.put_task(renamed).error());
  expect_refused("active", store.set_active_task("team/other", kept.id).error());
  expect_refused("active over", store.set_active_task("team/game", kept.id).error());
  expect_refused("drop", store.drop_pending_releases({pending}).error());
  // The file-less task would be deleted before the refusal for the one with files.
  expect_refused("guard", store.ensure_no_active_task("team/game").error());

  // Whole tasks are compared, so a changed time, file set or state left over from a refused call
  // would show here.
  EXPECT_EQ(store.find_task(kept.id), kept);
  EXPECT_EQ(store.find_task(fileless.id), fileless);
  EXPECT_EQ(store.find_task(merged.id), merged);
  EXPECT_EQ(store.tasks().size(), 3u);
  EXPECT_EQ(store.active().size(), 1u);
  EXPECT_EQ(store.active().at("team/game"), fileless.id);
  EXPECT_EQ(store.pending_releases(), std::vector<PendingRelease>{pending});
  // A change that is taken back must not count as a revision either.
  EXPECT_EQ(store.revision(), revision);

  // Emptied first, because fs::remove deletes a folder only when nothing is in it.
  fs::remove(file_ / "blocker");
  fs::remove(file_);
  ASSERT_TRUE(store.save());
  // Nothing of the changes taken back stays in what is written.
  EXPECT_EQ(content(), test::task_file_tree_text(store));
  // The same store (tasks in whatever order their map holds them now).
  auto was = parse_task_store(file_, before);
  auto now = load_task_store(file_);
  // Both results are checked before they are dereferenced. The stores are compared and not the
  // texts, because the order of tasks in the file may differ.
  ASSERT_TRUE(was && now);
  EXPECT_EQ(now->tasks(), was->tasks());
  EXPECT_EQ(now->active(), was->active());
  EXPECT_EQ(now->pending_releases(), was->pending_releases());
}

// The commit a check-in pushed, and a merge that left it out, are kept beside the task and read
// back; the flag goes with the task's last file.
TEST_F(TaskStoreTest, PushedWorkIsSavedBesideTheTask) {
  TaskStore store(file_);
  Task door = task_in("team/game", {"a.psd"}, TaskState::Active);
  ASSERT_TRUE(store.put_task(door));
  // A task without a pushed commit or the flag adds no pushed_work key to the file.
  EXPECT_EQ(content().find("pushed_work"), std::string::npos);
  ASSERT_TRUE(*store.mark_task_submitted(door.id, 3, "0a1b2c"));
  ASSERT_TRUE(*store.mark_task_merged_without_work(door.id));
  auto loaded = load_task_store(file_);
  ASSERT_TRUE(loaded) << loaded.error().display();
  Task read = *loaded->find_task(door.id);
  EXPECT_EQ(read.pushed_commit, "0a1b2c");
  EXPECT_TRUE(read.unmerged_work);
  EXPECT_EQ(read.state, TaskState::Merged);
  EXPECT_EQ(read, *store.find_task(door.id));

  // a.psd is the task's only file, so taking it away clears the flag, both in memory and in the
  // saved file.
  ASSERT_TRUE(*store.remove_task_files(door.id, {"a.psd"}));
  EXPECT_FALSE(store.find_task(door.id)->unmerged_work);
  EXPECT_FALSE(load_task_store(file_)->find_task(door.id)->unmerged_work);
}

TEST_F(TaskStoreTest, PendingReleasesAreSavedWithTheMergeAndDropped) {
  TaskStore store(file_);
  Task door = task_in("team/game", {"a.psd", "b.psd"}, TaskState::Submitted);
  ASSERT_TRUE(store.put_task(door));
  // Nothing has been merged yet, so the key is absent; after a merge it stays even when the list
  // is empty.
  EXPECT_EQ(content().find("pending_releases"), std::string::npos);

  const PendingRelease a{door.id, "team/game", "a.psd", "7", "2025-01-05T13:00:00Z"};
  const PendingRelease b{door.id, "team/game", "b.psd", "8"};
  // The new state and the releases go in with one call, and the load below finds both.
  ASSERT_TRUE(*store.mark_task_merged(door.id, {a, b}));
  auto loaded = load_task_store(file_);
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(loaded->pending_releases(), (std::vector<PendingRelease>{a, b}));
  EXPECT_EQ(loaded->find_task(door.id)->state, TaskState::Merged);

  // Matched by task and path: a lock id learnt since does not keep it.
  ASSERT_TRUE(store.drop_pending_releases({{door.id, "team/game", "a.psd", std::nullopt}}));
  EXPECT_EQ(store.pending_releases(), std::vector<PendingRelease>{b});
  // Nothing held: nothing saved.
  fs::remove(file_);
  // a was dropped above, so nothing matches, and a call that changes nothing must succeed without
  // saving.
  ASSERT_TRUE(store.drop_pending_releases({a}));
  EXPECT_FALSE(fs::exists(file_));

  // With a merged task the key stays, empty, so this file is never taken for an older one.
  ASSERT_TRUE(store.drop_pending_releases({b}));
  EXPECT_NE(content().find("\"pending_releases\": []"), std::string::npos) << content();
  EXPECT_TRUE(load_task_store(file_)->pending_releases().empty());
}

// An older build kept no record of the unlocks that failed at a merge: every file of a merged task
// is taken as pending then, under the name git-lfs gives it, without a lock id.
TEST_F(TaskStoreTest, AnOlderFileLeavesEveryFileOfAMergedTaskPending) {
  // "./y.psd" is expected back as "y.psd", and the submitted task's s.psd must not appear at all.
  Task merged = task_in("team/game", {"./y.psd", "Art/x.psd"}, TaskState::Merged);
  Task submitted = task_in("team/game", {"s.psd"}, TaskState::Submitted);
  // Built by hand without a pending_releases key, which is what marks the file as an older one.
  write("{\"tasks\": [" + serialize_task(merged) + ", " + serialize_task(submitted) +
        "], \"active\": {}}");
  auto store = load_task_store(file_);
  ASSERT_TRUE(store) << store.error().display();
  auto pending = store->pending_releases();
  // Sorted by path so the comparison does not rest on the order in which the store lists them; "A"
  // sorts before "y".
  std::ranges::sort(pending, {}, &PendingRelease::path);
  EXPECT_EQ(pending, (std::vector<PendingRelease>{{merged.id, "team/game", "Art/x.psd", {}},
                                                  {merged.id, "team/game", "y.psd", {}}}));
}

} // namespace
} // namespace brindle
