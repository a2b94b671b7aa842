// What the engine costs on top of the git-lfs processes it has to run, against the Gitea
// stand-in. A lock listing it can trust is one `git lfs locks --json` whose copy git-lfs kept
// matches (LfsCli::list_locks).
//   - checking out N files through Engine::checkout_files vs running one `git lfs locks --json`
//     and N times `git lfs lock --json -- PATH` directly;
//   - one poller pass over 5 repositories holding 1,000 locks vs 5 bare listings;
//   - one poller pass over 20 repositories of 20 locks each, with one submitted task's pull
//     request in each, through Engine::sync_changes vs its 20 listings and 20 pull-request reads
//     run by hand, one after the other;
//   - what the trustworthy listing costs, at 0 and 5,000 locks: LfsCli::list_locks vs one
//     `git lfs locks --json` (which reads a failed listing as "no locks"), and the two-command
//     listing of earlier builds (`git lfs locks` for its exit status, then `--cached --json`).
// Prints the median of several rounds of each and their ratio; the sides of each comparison run
// in turns, so a busy machine weighs on both alike.
//   bench_checkout [--quick] [checkout] [poller] [pass20] [listing]
// runs the parts named (all without a name); `--quick` one small round of each, to show the
// program still works.

#include "core/auth/token_store.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/project_registry.hpp"
#include "core/gitea/gitea_client.hpp"
#include "core/http/http_client.hpp"
#include "core/lfs/lfs_cli.hpp"
#include "core/model/task_store.hpp"
#include "core/platform/process.hpp"
#include "tests/support/gitea_stub.hpp"
#include "tests/support/scratch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace brindle {
namespace {

using Clock = std::chrono::steady_clock;

// The benchmark never opens pull requests.
class NoGitea : public GiteaBackend {
public:
  Result<GiteaUser> current_user() override { return refused(); }
  Result<std::vector<RepoInfo>> list_repos() override { return refused(); }
  Result<PullRequest> create_pull_request(const std::string&, const std::string&,
                                          const std::string&, const std::string&,
                                          const std::string&, const std::string&) override {
    return refused();
  }
  Result<PullRequest> get_pull_request(const std::string&, const std::string&,
                                       std::uint64_t) override {
    return refused();
  }
  Result<std::optional<PullRequest>> find_open_pull_request(const std::string&, const std::string&,
                                                            const std::string&,
                                                            const std::string&) override {
    return refused();
  }

private:
  static CoreError refused() { return CoreError::auth("not used by the benchmark"); }
};

template <class T> T must(Result<T> result, const char* what) {
  if (!result)
    throw std::runtime_error(std::string(what) + ": " + result.error().display());
  return std::move(*result);
}
void must(Result<void> result, const char* what) {
  if (!result)
    throw std::runtime_error(std::string(what) + ": " + result.error().display());
}

void run_lfs(const std::filesystem::path& repo, std::vector<std::string> args) {
  platform::ProcessSpec spec;
  spec.program = "git";
  spec.args = {"-C", repo.string(), "lfs"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  auto run = must(platform::run_process(spec), "git lfs");
  if (!run.success())
    throw std::runtime_error("git lfs " + args.front() + " failed: " + run.err);
}

double millis(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double timed(const std::function<void()>& work) {
  auto start = Clock::now();
  work();
  return millis(Clock::now() - start);
}

void report(const std::string& what, const std::vector<double>& engine,
            const std::vector<double>& direct) {
  double e = median(engine);
  double d = median(direct);
  fmt::print("{:<44} engine {:9.1f} ms   git-lfs {:9.1f} ms   ratio {:.3f}\n", what, e, d, e / d);
}

void run_listing(const std::filesystem::path& repo) {
  run_lfs(repo, {"locks", "--json"});
}

std::vector<std::string> psd_paths(int count) {
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i)
    paths.push_back(fmt::format("art/asset{:03}.psd", i));
  return paths;
}

// Alternates which side goes first, so neither always meets a server just warmed up.
template <class A, class B> void alternate_rounds(int rounds, A& first, B& second) {
  for (int round = 0; round < rounds; ++round) {
    if (round % 2 == 0) {
      first();
      second();
    } else {
      second();
      first();
    }
  }
}

void checkout_bench(test::GiteaStub& stub, const std::filesystem::path& root, bool quick) {
  const std::vector<int> sizes = quick ? std::vector<int>{1} : std::vector<int>{1, 10, 50};
  const auto all_paths = psd_paths(sizes.back());

  test::GiteaStub::RepoSeed seed{{}, {"*.psd"}};
  for (const auto& path : all_paths)
    seed.files[path] = "layer data of " + path + "\n";
  stub.create_repo("acme/bench", seed);
  const auto wc = root / "bench";
  test::clone_from_stub(stub, "acme/bench", wc);

  Engine engine("alice", std::make_shared<NoGitea>(),
                must(load_task_store(root / "state" / "tasks.json"), "task store"),
                stub.base_url());
  engine.register_repo(make_repo_entry({"acme/bench", wc, "main"}));
  const Task task = must(engine.start_task("acme/bench", "Benchmark"), "start task");

  for (int n : sizes) {
    const std::vector<std::string> paths(all_paths.begin(), all_paths.begin() + n);
    std::vector<double> through_engine, direct;
    auto through_engine_round = [&] {
      through_engine.push_back(timed([&] {
        auto result = must(engine.checkout_files(task.id, paths), "checkout");
        if (result.locked.size() != paths.size())
          throw std::runtime_error("checkout did not lock every path");
      }));
      must(engine.release_files(task.id, paths), "release");
    };
    auto direct_round = [&] {
      direct.push_back(timed([&] {
        run_listing(wc);
        for (const auto& path : paths)
          run_lfs(wc, {"lock", "--json", "--", path});
      }));
      for (const auto& path : paths)
        run_lfs(wc, {"unlock", "--", path});
    };
    // Short runs are the noisiest on a shared machine: give them more rounds.
    const int rounds = quick ? 1 : std::max(5, 60 / n);
    alternate_rounds(rounds, through_engine_round, direct_round);
    report(fmt::format("check out {} file{}", n, n == 1 ? "" : "s"), through_engine, direct);
  }
}

void poller_bench(test::GiteaStub& stub, const std::filesystem::path& root, bool quick) {
  const int repos = 5;
  const int locks_per_repo = quick ? 2 : 200;
  const int rounds = quick ? 1 : 15;

  Engine engine("alice", std::make_shared<NoGitea>(),
                must(load_task_store(root / "state" / "poller.json"), "task store"),
                stub.base_url());
  std::vector<std::filesystem::path> copies;
  for (int r = 0; r < repos; ++r) {
    const auto name = fmt::format("acme/poll{}", r);
    stub.create_repo(name, {{{"README.md", "poller bench\n"}}, {"*.psd"}});
    for (const auto& path : psd_paths(locks_per_repo))
      stub.seed_lock(name, path, r % 2 ? "bob" : "carol");
    copies.push_back(root / fmt::format("poll{}", r));
    test::clone_from_stub(stub, name, copies.back());
    engine.register_repo(make_repo_entry({name, copies.back(), "main"}));
  }
  (void)engine.sync_changes(); // the first snapshot; later passes compare against it

  std::vector<double> through_engine, direct;
  auto through_engine_round = [&] {
    through_engine.push_back(timed([&] {
      auto outcome = engine.sync_changes();
      if (!outcome.failures.empty())
        throw std::runtime_error("pass failed: " + outcome.failures.front().error.display());
    }));
  };
  auto direct_round = [&] {
    direct.push_back(timed([&] {
      for (const auto& copy : copies)
        run_listing(copy);
    }));
  };
  alternate_rounds(rounds, through_engine_round, direct_round);
  report(fmt::format("poller pass, {} repos, {} locks", repos, repos * locks_per_repo),
         through_engine, direct);
}

// The stand-in's tokens, handed out as they are.
class StubTokens : public TokenSource {
public:
  explicit StubTokens(std::string token) : token_(std::move(token)) {}
  Result<std::string> access_token() override { return token_; }

private:
  std::string token_;
};

void pass20_bench(test::GiteaStub& stub, const std::filesystem::path& root, bool quick) {
  const int repos = quick ? 2 : 20;
  const int locks_per_repo = quick ? 2 : 20;
  const int rounds = quick ? 1 : 9;
  auto http = std::make_shared<HttpClient>();
  auto gitea = std::make_shared<GiteaClient>(
      stub.base_url(),
      std::make_shared<StubTokens>(
          stub.control("POST", "/tokens", nlohmann::json::object())["access_token"]),
      http);

  auto store = must(load_task_store(root / "state" / "pass20.json"), "task store");
  std::vector<std::filesystem::path> copies;
  std::vector<std::pair<std::string, std::uint64_t>> pulls;
  std::vector<RepoEntry> entries;
  for (int r = 0; r < repos; ++r) {
    const auto name = fmt::format("acme/pass{}", r);
    stub.create_repo(name, {{{"README.md", "pass bench\n"}}, {"*.psd"}});
    for (const auto& path : psd_paths(locks_per_repo))
      stub.seed_lock(name, path, r % 2 ? "bob" : "carol");
    copies.push_back(root / fmt::format("pass{}", r));
    test::clone_from_stub(stub, name, copies.back(), "alice");
    Task task = new_task("alice", name, "Bench");
    test::git(copies.back(), {"checkout", "-q", "-b", task.branch});
    test::write_file(copies.back() / "notes.txt", "bench\n");
    test::git(copies.back(), {"add", "notes.txt"});
    test::git(copies.back(), {"commit", "-q", "-m", "bench"});
    test::git(copies.back(), {"push", "-q", "origin", task.branch});
    auto pr = must(gitea->create_pull_request("acme", fmt::format("pass{}", r), task.branch, "main",
                                              "Bench", ""),
                   "pull request");
    task.state = TaskState::Submitted;
    task.pr_number = pr.number;
    must(store.put_task(task), "task");
    pulls.emplace_back(fmt::format("pass{}", r), pr.number);
    entries.push_back(make_repo_entry({name, copies.back(), "main"}));
  }
  Engine engine("alice", gitea, std::move(store), stub.base_url());
  for (auto& entry : entries)
    engine.register_repo(std::move(entry));
  (void)engine.sync_changes(); // the first snapshot; later passes compare against it

  std::vector<double> through_engine, by_hand;
  auto through_engine_round = [&] {
    through_engine.push_back(timed([&] {
      auto outcome = engine.sync_changes();
      if (!outcome.failures.empty())
        throw std::runtime_error("pass failed: " + outcome.failures.front().error.display());
    }));
  };
  auto by_hand_round = [&] {
    by_hand.push_back(timed([&] {
      for (const auto& copy : copies)
        run_listing(copy);
      for (const auto& [name, number] : pulls)
        must(gitea->get_pull_request("acme", name, number), "pull request read");
    }));
  };
  alternate_rounds(rounds, through_engine_round, by_hand_round);
  report(fmt::format("poller pass, {} repos, {} locks, {} pulls", repos, repos * locks_per_repo,
                     repos),
         through_engine, by_hand);
}

void listing_bench(test::GiteaStub& stub, const std::filesystem::path& root, bool quick) {
  const std::vector<int> sizes = quick ? std::vector<int>{0, 2} : std::vector<int>{0, 5000};
  const int rounds = quick ? 1 : 15;
  for (int n : sizes) {
    const auto name = fmt::format("acme/list{}", n);
    stub.create_repo(name, {{{"README.md", "listing bench\n"}}, {"*.psd"}});
    for (int i = 0; i < n; ++i)
      stub.seed_lock(name, fmt::format("art/layer{:05}.psd", i), i % 2 ? "bob" : "carol");
    const auto copy = root / fmt::format("list{}", n);
    test::clone_from_stub(stub, name, copy);

    LfsCli lfs(copy);
    std::vector<double> strict, loose, two_commands;
    auto strict_round = [&] {
      strict.push_back(timed([&] {
        if (must(lfs.list_locks(), "listing").size() != static_cast<std::size_t>(n))
          throw std::runtime_error("the listing missed locks");
      }));
    };
    auto loose_round = [&] {
      loose.push_back(timed([&] { run_lfs(copy, {"locks", "--json"}); }));
      two_commands.push_back(timed([&] {
        run_lfs(copy, {"locks"});
        run_lfs(copy, {"locks", "--cached", "--json"});
      }));
    };
    alternate_rounds(rounds, strict_round, loose_round);
    report(fmt::format("listing, {} locks, vs locks --json", n), strict, loose);
    report(fmt::format("two-command listing, {} locks", n), two_commands, loose);
  }
}

} // namespace
} // namespace brindle

int main(int argc, char** argv) {
  bool quick = false;
  std::vector<std::string> parts;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0)
      quick = true;
    else
      parts.emplace_back(argv[i]);
  }
  auto wanted = [&](const char* part) {
    return parts.empty() || std::find(parts.begin(), parts.end(), part) != parts.end();
  };
  try {
    brindle::test::TempDir root;
    brindle::test::use_isolated_git_home(root / "home");
    brindle::test::GiteaStub stub("alice");
    if (wanted("checkout"))
      brindle::checkout_bench(stub, root.path(), quick);
    if (wanted("poller"))
      brindle::poller_bench(stub, root.path(), quick);
    if (wanted("pass20"))
      brindle::pass20_bench(stub, root.path(), quick);
    if (wanted("listing"))
      brindle::listing_bench(stub, root.path(), quick);
  } catch (const std::exception& e) {
    fmt::print(stderr, "benchmark failed: {}\n", e.what());
    return 1;
  }
  return 0;
}
