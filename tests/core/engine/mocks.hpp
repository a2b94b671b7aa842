/*
 * Stands in for the three backends an engine works through, git, git-lfs and the Gitea server, so
 * that tests can script answers and check calls without a repository or network. EngineTest wraps
 * each mock in StrictMock, where a call without an expectation fails the test, and gives standing
 * answers to the queries a healthy working copy gets. A test adds expectations for whatever else
 * its operation should do. Each method is marked override, so a signature that drifts from its
 * interface stops compiling.
 */
#pragma once

#include "core/git/git_backend.hpp"
#include "core/gitea/gitea_backend.hpp"
#include "core/lfs/lfs_backend.hpp"

#include <gmock/gmock.h>

#include <string>
#include <vector>

namespace brindle::test {

// The fixture answers queries such as origin_url and branch_tip, but nothing that changes the
// copy: commit_all, push, delete_branch or undo_last_commit each need an expectation in the test
// that reaches them.
class MockGit : public GitBackend {
public:
  MOCK_METHOD(Result<void>, switch_or_create_branch, (const std::string&, const std::string&),
              (override));
  MOCK_METHOD(Result<void>, checkout_branch, (const std::string&), (override));
  MOCK_METHOD(Result<void>, switch_branch, (const std::string&), (override));
  MOCK_METHOD(Result<bool>, commit_all, (const std::string&), (override));
  MOCK_METHOD(Result<void>, push, (const std::string&, const std::string&), (override));
  MOCK_METHOD(Result<std::string>, current_branch, (), (override));
  MOCK_METHOD(Result<RepoHealth>, status, (const std::string&), (override));
  MOCK_METHOD(Result<void>, reset_to_remote, (const std::string&), (override));
  MOCK_METHOD(Result<std::vector<std::string>>, list_branches, (), (override));
  MOCK_METHOD(Result<void>, delete_branch, (const std::string&), (override));
  MOCK_METHOD(Result<std::vector<std::string>>, search_files, (const std::string&, std::size_t),
              (override));
  MOCK_METHOD(Result<std::vector<TreeEntry>>, list_tree, (const std::string&), (override));
  MOCK_METHOD(Result<void>, restore_file_from_remote, (const std::string&, const std::string&),
              (override));
  MOCK_METHOD(Result<std::string>, origin_url, (), (override));
  MOCK_METHOD(Result<UnfinishedWork>, unfinished_work, (), (override));
  MOCK_METHOD(Result<std::vector<std::string>>, paths_to_commit, (), (override));
  MOCK_METHOD(Result<std::vector<std::string>>, paths_committed_since,
              (const std::string&, const std::string&), (override));
  MOCK_METHOD(Result<std::vector<std::string>>, tracked_ignoring_case,
              (const std::vector<std::string>&), (override));
  MOCK_METHOD(Result<std::vector<std::string>>, lfs_paths_without_filter, (), (override));
  // The fixture's answer depends on the prefix: "main" gives {"main"}, while "wip/ann/x" gives an
  // empty list, as if no task branch were on the server.
  MOCK_METHOD(Result<std::vector<std::string>>, remote_branches, (const std::string&), (override));
  MOCK_METHOD(Result<bool>, has_remote_tracking_branch, (const std::string&), (override));
  MOCK_METHOD(Result<std::string>, branch_tip, (const std::string&), (override));
  MOCK_METHOD(Result<bool>, server_branch_contains, (const std::string&, const std::string&),
              (override));
  MOCK_METHOD(Result<void>, undo_last_commit, (), (override));
  // Returns a plain BaseFetch where the other methods here return a Result, so there is no error
  // branch to script; the fixture uses a default-made one for a fetch that was answered.
  MOCK_METHOD(BaseFetch, fetch_base, (const std::string&, const std::string&), (override));
  MOCK_METHOD(Result<std::vector<std::string>>, tracking_branches, (const std::string&),
              (override));
  MOCK_METHOD(Result<std::vector<std::string>>, newer_on_remote,
              (const std::string&, const std::vector<std::string>&), (override));
};

// The fixture answers only lock_endpoint and lock_of; listing, taking or giving up locks must be
// expected by the test.
class MockLfs : public LfsBackend {
public:
  MOCK_METHOD(Result<std::vector<Lock>>, list_locks, (), (override));
  MOCK_METHOD(Result<RawLock>, lock, (const std::string&), (override));
  MOCK_METHOD(Result<void>, unlock, (const std::string&, bool), (override));
  // Takes the lock's id and not its path; the fixture's gives_up matches on that id to remove the
  // served lock.
  MOCK_METHOD(Result<void>, unlock_id, (const std::string&, bool), (override));
  MOCK_METHOD(Result<std::string>, lock_endpoint, (), (override));
  // Two layers to keep apart: an empty optional means the server has no lock on the path, an error
  // means the question itself failed.
  MOCK_METHOD(Result<std::optional<Lock>>, lock_of, (const std::string&), (override));
};

// Has no standing answers in the fixture, so a test that expects no call to the server's API needs
// to say nothing: one would fail it.
class MockGitea : public GiteaBackend {
public:
  MOCK_METHOD(Result<GiteaUser>, current_user, (), (override));
  MOCK_METHOD(Result<std::vector<RepoInfo>>, list_repos, (), (override));
  // Six strings in a row: the compiler cannot notice two swapped, so matchers must follow the
  // interface's order.
  MOCK_METHOD(Result<PullRequest>, create_pull_request,
              (const std::string&, const std::string&, const std::string&, const std::string&,
               const std::string&, const std::string&),
              (override));
  MOCK_METHOD(Result<PullRequest>, get_pull_request,
              (const std::string&, const std::string&, std::uint64_t), (override));
  MOCK_METHOD(Result<std::optional<PullRequest>>, find_open_pull_request,
              (const std::string&, const std::string&, const std::string&, const std::string&),
              (override));
};

// Builds a lock whose id follows from its path: lock_of("a.psd", "bo") has the id "id-a.psd".
// Braced initializers are evaluated left to right, so the id is made before `path` is moved from;
// swapping those two would leave the id without its path.
inline Lock lock_of(std::string path, std::string owner) {
  return Lock{"id-" + path, std::move(path), std::move(owner), std::nullopt};
}

} // namespace brindle::test
