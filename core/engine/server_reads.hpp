#pragma once

#include <any>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brindle {

// Runs a poller pass's server reads side by side on a few threads of its own, each read under a
// key (a repository's listing, a task's pull request) of which at most one runs at a time, across
// passes too. A pass waits for its reads up to a limit and goes on without those still running:
// one project whose server hangs holds only its own reads, never the other projects' pass, and a
// hung read is never started again beside itself. The answer of a read that ends after its pass
// has gone on is kept for the next pass that asks under its key, instead of a new read: on a
// machine so busy that reads outlast the limit, every pass still gets answers.
class ServerReads {
public:
  struct Read {
    std::string key;
    std::function<std::any()> run;
  };

  explicit ServerReads(std::size_t threads = default_threads);
  // Lets go of its threads; one still in a read ends once that read has (every server read has
  // limits of its own).
  ~ServerReads();
  ServerReads(const ServerReads&) = delete;
  ServerReads& operator=(const ServerReads&) = delete;

  // Enough to overlap the waits on the server of many projects without crowding a small machine
  // with git-lfs processes.
  static constexpr std::size_t default_threads = 8;

  // Runs `reads` and waits until all have ended or `deadline` has come. For each read, in order,
  // its answer, or none when it has not ended (or was still running from an earlier call, and so
  // not started again). Answers kept from earlier calls under keys not asked for now are dropped.
  std::vector<std::optional<std::any>> run(std::vector<Read> reads,
                                           std::chrono::steady_clock::time_point deadline =
                                               std::chrono::steady_clock::time_point::max());

private:
  struct State;
  std::shared_ptr<State> state_;
};

} // namespace brindle
