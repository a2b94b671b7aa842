#pragma once

#include "core/gitea/gitea_backend.hpp"
#include "core/git/git_backend.hpp"
#include "core/lfs/lfs_backend.hpp"
#include "core/log.hpp"

#include <gmock/gmock.h>

#include <mutex>
#include <string>
#include <vector>

namespace brindle::testing {

class MockGit : public GitBackend {
public:
  MOCK_METHOD(Result<void>, switch_or_create_branch, (const std::string&, const std::string&),
              (override));
  MOCK_METHOD(Result<void>, checkout_branch, (const std::string&), (override));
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
};

class MockLfs : public LfsBackend {
public:
  MOCK_METHOD(Result<std::vector<Lock>>, list_locks, (), (override));
  MOCK_METHOD(Result<RawLock>, lock, (const std::string&), (override));
  MOCK_METHOD(Result<void>, unlock, (const std::string&, bool), (override));
};

class MockGitea : public GiteaBackend {
public:
  MOCK_METHOD(Result<GiteaUser>, current_user, (), (override));
  MOCK_METHOD(Result<std::vector<RepoInfo>>, list_repos, (), (override));
  MOCK_METHOD(Result<PullRequest>, create_pull_request,
              (const std::string&, const std::string&, const std::string&, const std::string&,
               const std::string&, const std::string&),
              (override));
  MOCK_METHOD(Result<PullRequest>, get_pull_request,
              (const std::string&, const std::string&, std::uint64_t), (override));
};

inline Lock lock_of(std::string path, std::string owner) {
  return Lock{"id-" + path, std::move(path), std::move(owner), std::nullopt};
}

// Keeps every log event written while it is installed.
class CapturedLog : public log::Sink {
public:
  struct Line {
    log::Level level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
  };

  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(const log::Record& record) override {
    Line line{record.level, std::string(record.target), std::string(record.message), {}};
    for (const auto& field : record.fields)
      line.fields.emplace_back(std::string(field.name), field.value);
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::vector<Line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

// Installs a CapturedLog for the lifetime of the object.
class LogCapture {
public:
  LogCapture() : sink_(std::make_shared<CapturedLog>()) { log::set_sink(sink_); }
  ~LogCapture() { log::set_sink(nullptr); }
  std::vector<CapturedLog::Line> lines() const { return sink_->lines(); }

private:
  std::shared_ptr<CapturedLog> sink_;
};

} // namespace brindle::testing
