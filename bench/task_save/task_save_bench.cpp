// What a change of the task store costs, save included, once there are many tasks: a check-out of
// one file into one task (TaskStore::add_task_files) against an atomic write of the very bytes it
// saves (the least any save can cost), at 1,000, 10,000 and 100,000 tasks of two files each.
// Beside them, the way earlier builds saved, for the before-and-after figure: every task copied
// for the change, the file's text made through the generic JSON tree, then the same atomic write.
// Each side runs in turns with the others; prints the median of each and the ratios.
//   bench_task_save [--quick | COUNT...]
// `--quick` runs one small round, to show the program still works.

#include "core/model/task_store.hpp"
#include "core/platform/atomic_file.hpp"
#include "tests/support/task_file_tree.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace brindle {
namespace {

using Clock = std::chrono::steady_clock;

double timed(const std::function<void()>& work) {
  auto start = Clock::now();
  work();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void must(Result<void> r, const char* what) {
  if (!r)
    throw std::runtime_error(std::string(what) + ": " + r.error().display());
}

void bench(const std::filesystem::path& dir, int count, int rounds) {
  // Made from a file's text at once: putting the tasks one by one would save each time.
  OrderedJson tasks = OrderedJson::array();
  for (int i = 0; i < count; ++i) {
    Task task = new_task("alice", "team/game", fmt::format("Task number {}", i));
    task.files = {fmt::format("art/hero_{}.psd", i), fmt::format("art/level_{}.umap", i)};
    task.state = i % 3 == 0 ? TaskState::Active : TaskState::Submitted;
    if (task.state == TaskState::Submitted)
      task.pr_number = static_cast<std::uint64_t>(i);
    tasks.push_back(json::encode(task));
  }
  auto parsed =
      parse_task_store(dir / fmt::format("tasks-{}.json", count),
                       dump_json(OrderedJson{{"tasks", tasks}, {"active", OrderedJson::object()}}));
  if (!parsed)
    throw std::runtime_error("store: " + parsed.error().display());
  TaskStore store = std::move(*parsed);
  const Uuid changed = store.tasks().begin()->first;
  const auto copy_path = dir / fmt::format("copy-{}.json", count);
  const platform::AtomicWriteOptions options{.secret = true, .follow_links = true};

  std::vector<double> change, bytes, before;
  int round = 0;
  auto change_round = [&] {
    std::vector<std::string> path = {fmt::format("art/new_{}.psd", round)};
    change.push_back(timed([&] {
      if (!store.add_task_files(changed, path))
        throw std::runtime_error("change failed");
    }));
  };
  std::vector<double> text_only;
  auto bytes_round = [&] {
    std::string text;
    text_only.push_back(timed([&] { text = store.to_file_text(); }));
    bytes.push_back(
        timed([&] { must(platform::write_file_atomically(copy_path, text, options), "write"); }));
  };
  auto before_round = [&] {
    before.push_back(timed([&] {
      auto tasks = store.tasks(); // what each change copied to put back on a failed save
      auto active = store.active();
      auto pending = store.pending_releases();
      must(platform::write_file_atomically(copy_path, test::task_file_tree_text(store), options),
           "write");
    }));
  };
  for (round = 0; round < rounds; ++round) {
    switch (round % 3) {
    case 0:
      change_round(), bytes_round(), before_round();
      break;
    case 1:
      bytes_round(), before_round(), change_round();
      break;
    default:
      before_round(), change_round(), bytes_round();
    }
  }
  auto size = std::filesystem::file_size(store.path());
  double c = median(change), b = median(bytes), o = median(before);
  fmt::print("{:>7} tasks ({:6.2f} MB): change + save {:8.2f} ms   atomic write {:8.2f} ms   "
             "ratio {:5.2f}   | earlier builds {:8.2f} ms  ratio {:5.2f}\n",
             count, static_cast<double>(size) / 1e6, c, b, c / b, o, o / b);
  fmt::print("{:>7} tasks: the text alone {:8.2f} ms\n", count, median(text_only));
}

} // namespace
} // namespace brindle

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  try {
    char pattern[] = "/tmp/brindle-task-save-XXXXXX";
    if (!::mkdtemp(pattern))
      throw std::runtime_error("no temporary folder");
    const std::filesystem::path dir = pattern;
    if (quick) {
      brindle::bench(dir, 100, 3);
    } else if (argc > 1) {
      for (int i = 1; i < argc; ++i)
        brindle::bench(dir, std::atoi(argv[i]), 15);
    } else {
      brindle::bench(dir, 1000, 31);
      brindle::bench(dir, 10000, 15);
      brindle::bench(dir, 100000, 7);
    }
    std::filesystem::remove_all(dir);
  } catch (const std::exception& e) {
    fmt::print(stderr, "benchmark failed: {}\n", e.what());
    return 1;
  }
  return 0;
}
