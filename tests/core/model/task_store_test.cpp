#include "core/model/task_store.hpp"
#include "core/platform/read_file.hpp"

#include "tests/support/temp_dir.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brindle {
namespace {

namespace fs = std::filesystem;

class TaskStoreTest : public ::testing::Test {
protected:
  void write(const std::string& text) { std::ofstream(file_, std::ios::binary) << text; }
  std::string content() { return *platform::read_file(file_, TaskStore::max_file_bytes); }

  static Task task_in(const std::string& repo, std::set<std::string> files,
                      TaskState state = TaskState::Active) {
    Task t = new_task("ann", repo, "work " + std::to_string(files.size()));
    t.files = std::move(files);
    t.state = state;
    return t;
  }

  test::TempDir dir_;
  fs::path file_ = dir_ / "tasks.json";
};

TEST_F(TaskStoreTest, WritesTheExactFileLayout) {
  TaskStore store(file_);
  ASSERT_TRUE(store.save());
  EXPECT_EQ(content(), "{\n  \"tasks\": [],\n  \"active\": {}\n}");

  Task t;
  t.id = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  t.name = "Door \"v2\"\t\xC3\xBC"
           "ber";
  t.slug = slugify(t.name);
  t.repo = "team/game";
  t.branch = "wip/ann/" + t.slug;
  t.pr_number = 7;
  t.files = {"art/door.psd", "Art/door.psd"};
  t.state = TaskState::Submitted;
  t.created_at = *parse_rfc3339("2025-01-02T03:04:05.123456700Z");
  t.updated_at = *parse_rfc3339("2025-01-02T03:04:06Z");
  ASSERT_TRUE(store.put_task(t));
  ASSERT_TRUE(store.set_active_task("team/game", t.id));
  EXPECT_EQ(content(), *platform::read_file(fs::path(BRINDLE_SOURCE_DIR) /
                                                "tests/core/model/golden/tasks.json",
                                            TaskStore::max_file_bytes));

  // What was written loads back as the same store.
  auto loaded = load_task_store(file_);
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(loaded->tasks(), store.tasks());
  EXPECT_EQ(loaded->active(), store.active());
}

TEST_F(TaskStoreTest, AMissingFileIsAnEmptyStoreAndTheFirstChangeCreatesItsFolder) {
  fs::path nested = dir_ / "a" / "b" / "tasks.json";
  auto store = load_task_store(nested);
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->tasks().empty());
  EXPECT_FALSE(fs::exists(dir_ / "a"));
  ASSERT_TRUE(store->put_task(task_in("team/game", {})));
  EXPECT_TRUE(fs::exists(nested));
}

TEST_F(TaskStoreTest, SavesAreOwnerOnlyAndWriteThroughALinkedFile) {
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
  fs::rename(file_, real);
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
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "synced"), fs::directory_iterator()), 1);
}

TEST_F(TaskStoreTest, AFileThatCannotBeReachedIsAnErrorNotAnEmptyStore) {
  // A path under a regular file, and a file in a folder we may not search: neither may start an
  // empty store that the next save would write over the real tasks.
  write("{}");
  auto under_file = load_task_store(file_ / "tasks.json");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().kind(), CoreError::Kind::Io);
  EXPECT_EQ(under_file.error().display(), "Not a directory (os error 20)");

  auto folder = load_task_store(dir_.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().display(), "Is a directory (os error 21)");

  if (::geteuid() != 0) { // root searches any folder
    ::chmod(dir_.path().c_str(), 0);
    auto hidden = load_task_store(file_);
    ::chmod(dir_.path().c_str(), 0700);
    ASSERT_FALSE(hidden);
    EXPECT_EQ(hidden.error().display(), "Permission denied (os error 13)");
  }
}

TEST_F(TaskStoreTest, RefusesDamagedFilesAndLeavesThemUntouched) {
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
    EXPECT_EQ(content(), c.text);
  }
}

TEST_F(TaskStoreTest, LoadsTheLaterOfRepeatedIdsAndActiveEntriesAndSkipsUnknownKeys) {
  Task a = task_in("team/game", {"x"});
  Task b = a;
  b.name = "later";
  std::string text = "[[" + serialize_task(a) + "," + serialize_task(b) + "], {\"r/r\": \"" +
                     a.id.to_string() + "\", \"r/r\": \"" + Uuid{}.to_string() + "\"}]";
  write(text);
  auto store = load_task_store(file_);
  ASSERT_TRUE(store) << store.error().display();
  ASSERT_EQ(store->tasks().size(), 1u);
  EXPECT_EQ(store->find_task(a.id)->name, "later");
  EXPECT_EQ(store->active().at("r/r"), Uuid{});

  // Keys nobody knows, at the top and inside a task, are read past and gone after the next save.
  std::string task_text = serialize_task(a);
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
  EXPECT_EQ(load_task_store(file_)->tasks().size(), 3u);

  ASSERT_TRUE(*store.add_task_files(holding.id, {"b.psd"}));
  EXPECT_NE(
      store.ensure_no_active_task("team/game").error().display().find("with 2 checked-out files."),
      std::string::npos);
  ASSERT_TRUE(*store.mark_task_submitted(holding.id, 9));
  EXPECT_TRUE(store.ensure_no_active_task("team/game"));
  EXPECT_EQ(store.tasks().size(), 3u); // Submitted tasks are never deleted
}

TEST_F(TaskStoreTest, UpdatesTouchAndSaveFoundTasksOnly) {
  TaskStore store(file_);
  Task t = task_in("team/game", {"b", "a"});
  t.updated_at = Timestamp{};
  ASSERT_TRUE(store.put_task(t));

  // An unknown id changes nothing and saves nothing.
  fs::remove(file_);
  Uuid stranger = Uuid::random_v4();
  for (auto found : {store.add_task_files(stranger, {"x"}), store.remove_task_files(stranger, {}),
                     store.mark_task_submitted(stranger, 1), store.mark_task_merged(stranger)}) {
    ASSERT_TRUE(found);
    EXPECT_FALSE(*found);
  }
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_EQ(store.find_task(t.id)->updated_at, Timestamp{});

  ASSERT_TRUE(*store.add_task_files(t.id, {})); // nothing added, still touched and saved
  EXPECT_GT(store.find_task(t.id)->updated_at, Timestamp{});
  EXPECT_TRUE(fs::exists(file_));

  ASSERT_TRUE(*store.add_task_files(t.id, {"c", "a"}));
  ASSERT_TRUE(*store.remove_task_files(t.id, {"b", "missing"}));
  ASSERT_TRUE(*store.mark_task_submitted(t.id, 42));
  ASSERT_TRUE(*store.mark_task_merged(t.id));
  Task saved = *load_task_store(file_)->find_task(t.id);
  EXPECT_EQ(saved.files, (std::set<std::string>{"a", "c"}));
  EXPECT_EQ(saved.pr_number, 42u);
  EXPECT_EQ(saved.state, TaskState::Merged);
}

TEST_F(TaskStoreTest, AFailedSaveIsReportedAndKeepsTheChangeInMemory) {
  TaskStore store(file_);
  Task t = task_in("team/game", {});
  ASSERT_TRUE(store.put_task(t));
  fs::remove(file_);
  fs::create_directories(file_ / "blocker"); // the rename onto a non-empty folder fails
  auto saved = store.add_task_files(t.id, {"x"});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), CoreError::Kind::Io);
  EXPECT_EQ(store.find_task(t.id)->files, std::set<std::string>{"x"});
}

} // namespace
} // namespace brindle
