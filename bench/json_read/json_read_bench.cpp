// How much memory reading a large JSON answer takes, against the size of its text:
//   - a `git lfs locks --json` listing of 100,000 locks, read by parse_locks_output;
//   - a server's page of repositories (every field Gitea sends, of which two are read), as large
//     as the client takes (8 MiB).
// For each it prints the peak of heap bytes in use while the text is read, beyond the text itself,
// once for the whole text parsed first and then read (how every answer was read before) and once
// for json::read, which keeps only what the type looks at and reads a list item by item.
// `--quick` runs small inputs, to show the program still works.

#include "core/lfs/lfs_cli.hpp"
#include "core/util/json.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace {

std::atomic<std::size_t> in_use{0};
std::atomic<std::size_t> peak{0};

void note_allocated(void* p) {
  std::size_t now = in_use += malloc_usable_size(p);
  std::size_t seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
}

} // namespace

void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (!p)
    throw std::bad_alloc();
  note_allocated(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (p) {
    in_use -= malloc_usable_size(p);
    std::free(p);
  }
}
void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}

namespace brindle {
namespace {

struct Permissions {
  bool admin = false, push = false, pull = false;
  friend bool operator==(const Permissions&, const Permissions&) = default;
};
struct Repo {
  std::string full_name;
  Permissions permissions;
  friend bool operator==(const Repo&, const Repo&) = default;
};
constexpr auto json_record(json::For<Permissions>) {
  return json::record("RepoPermissions", json::defaulted("admin", &Permissions::admin),
                      json::defaulted("push", &Permissions::push),
                      json::defaulted("pull", &Permissions::pull));
}
constexpr auto json_record(json::For<Repo>) {
  return json::record("RepoInfo", json::required("full_name", &Repo::full_name),
                      json::defaulted("permissions", &Repo::permissions));
}

// A lock as git-lfs prints it, read the way parse_locks_output reads it.
struct Owner {
  std::string name;
};
struct PrintedLock {
  std::string id, path;
  Owner owner;
  std::optional<std::string> locked_at;
};
constexpr auto json_record(json::For<Owner>) {
  return json::record("RawOwner", json::required("name", &Owner::name));
}
constexpr auto json_record(json::For<PrintedLock>) {
  return json::record("RawLock", json::required("id", &PrintedLock::id),
                      json::required("path", &PrintedLock::path),
                      json::required("owner", &PrintedLock::owner),
                      json::optional("locked_at", &PrintedLock::locked_at));
}

std::string lock_listing(std::size_t locks) {
  std::string text = "[";
  for (std::size_t i = 0; i < locks; ++i)
    text += fmt::format(R"({}{{"id":"{}","path":"art/level-{}/props/crate-{}.psd",)"
                        R"("owner":{{"name":"artist{}"}},"locked_at":"2025-01-05T14:03:07Z"}})",
                        i ? "," : "", i + 1, i % 40, i, i % 25);
  return text + "]";
}

// One repository as Gitea describes it.
std::string server_repo(std::size_t i) {
  return fmt::format(
      R"({{"id":{0},"owner":{{"id":1,"login":"team","full_name":"","email":"team@example.com",)"
      R"("avatar_url":"https://git.example.com/avatars/1","language":"","is_admin":false,)"
      R"("last_login":"0001-01-01T00:00:00Z","created":"2024-01-01T00:00:00Z","restricted":false,)"
      R"("active":false,"prohibit_login":false,"location":"","website":"","description":"",)"
      R"("visibility":"public","followers_count":0,"following_count":0,"starred_repos_count":0,)"
      R"("username":"team"}},"name":"game-{0}","full_name":"team/game-{0}",)"
      R"("description":"Assets and code of game {0}","empty":false,"private":true,"fork":false,)"
      R"("template":false,"parent":null,"mirror":false,"size":123456,"language":"C#",)"
      R"("languages_url":"https://git.example.com/api/v1/repos/team/game-{0}/languages",)"
      R"("html_url":"https://git.example.com/team/game-{0}",)"
      R"("url":"https://git.example.com/api/v1/repos/team/game-{0}","link":"",)"
      R"("ssh_url":"git@git.example.com:team/game-{0}.git",)"
      R"("clone_url":"https://git.example.com/team/game-{0}.git","original_url":"",)"
      R"("website":"","stars_count":3,"forks_count":0,"watchers_count":5,"open_issues_count":2,)"
      R"("open_pr_counter":1,"release_counter":0,"default_branch":"main","archived":false,)"
      R"("created_at":"2024-01-01T00:00:00Z","updated_at":"2025-01-05T14:03:07Z",)"
      R"("archived_at":"1970-01-01T00:00:00Z","permissions":{{"admin":false,"push":true,)"
      R"("pull":true}},"has_issues":true,"internal_tracker":{{"enable_time_tracker":true,)"
      R"("allow_only_contributors_to_track_time":true,"enable_issue_dependencies":true}},)"
      R"("has_wiki":true,"has_pull_requests":true,"has_projects":true,"has_releases":true,)"
      R"("has_packages":true,"has_actions":false,"ignore_whitespace_conflicts":false,)"
      R"("allow_merge_commits":true,"allow_rebase":true,"allow_rebase_explicit":true,)"
      R"("allow_squash_merge":true,"allow_rebase_update":true,)"
      R"("default_delete_branch_after_merge":false,"default_merge_style":"merge",)"
      R"("default_allow_maintainer_edit":false,"avatar_url":"","internal":false,)"
      R"("mirror_interval":"","mirror_updated":"0001-01-01T00:00:00Z","repo_transfer":null}})",
      i);
}

std::string repo_page(std::size_t bytes) {
  std::string text = "[";
  for (std::size_t i = 0; text.size() < bytes; ++i)
    text += (i ? "," : "") + server_repo(i);
  return text + "]";
}

// The peak of heap bytes in use while `read` runs, beyond what was in use before.
template <class Read> std::size_t peak_while(Read read) {
  std::size_t before = in_use.load();
  peak = before;
  read();
  return peak.load() - before;
}

void report(const char* what, const std::string& text, std::size_t whole, std::size_t shaped) {
  auto mb = [](std::size_t bytes) { return static_cast<double>(bytes) / (1024 * 1024); };
  auto times = [&](std::size_t bytes) {
    return static_cast<double>(bytes) / static_cast<double>(text.size());
  };
  fmt::print("{}: {:.1f} MiB of text\n", what, mb(text.size()));
  fmt::print("  whole text parsed, then read: {:7.1f} MiB ({:.1f}x the text)\n", mb(whole),
             times(whole));
  fmt::print("  json::read:                   {:7.1f} MiB ({:.1f}x the text)\n", mb(shaped),
             times(shaped));
}

template <class T> bool same(const json::Decoded<T>& a, const Result<T>& b) {
  return a.ok() && b.ok() && *a == *b;
}

} // namespace
} // namespace brindle

int main(int argc, char** argv) {
  using namespace brindle;
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;

  const std::string locks = lock_listing(quick ? 1000 : 100'000);
  json::Decoded<std::vector<PrintedLock>> locks_whole(std::vector<PrintedLock>{});
  Result<std::vector<Lock>> locks_read = std::vector<Lock>{};
  auto whole = peak_while([&] {
    auto parsed = json::parse(locks);
    locks_whole = json::decode_value<std::vector<PrintedLock>>(*parsed);
  });
  auto shaped = peak_while([&] { locks_read = parse_locks_output(locks); });
  if (!locks_whole.ok() || !locks_read || locks_whole->size() != locks_read->size()) {
    fmt::print(stderr, "the two readings of the lock listing differ\n");
    return 1;
  }
  report("lock listing", locks, whole, shaped);

  const std::string repos = repo_page(quick ? 64 * 1024 : 8 * 1024 * 1024);
  json::Decoded<std::vector<Repo>> repos_whole(std::vector<Repo>{});
  Result<std::vector<Repo>> repos_read = std::vector<Repo>{};
  whole = peak_while([&] {
    auto parsed = json::parse(repos);
    repos_whole = json::decode_value<std::vector<Repo>>(*parsed);
  });
  shaped = peak_while([&] { repos_read = json::read<std::vector<Repo>>(repos); });
  if (!same(repos_whole, repos_read)) {
    fmt::print(stderr, "the two readings of the repository page differ\n");
    return 1;
  }
  report("repository page", repos, whole, shaped);
  return 0;
}
