// The local API under load from many well-behaved clients at once: new connections, kept ones
// reused just as the idle limit ends, pipelined requests and requests that wait on the engine.
// The real brindled with a shortened idle limit, raw sockets for the clients.
#include "tests/daemon/service_process.hpp"
#include "tests/support/raw_client.hpp"

#include <algorithm>
#include <atomic>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <mutex>
#include <random>
#include <thread>

using namespace brindle::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Requests as sent in one write, and the statuses of the answers each gets, in order.
struct Ask {
  std::string name;
  std::string text;
  std::vector<int> statuses;
};

std::vector<Ask> asks(const std::string& token) {
  const std::string bearer = "Authorization: Bearer " + token + "\r\n";
  const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string tasks = "GET /tasks HTTP/1.1\r\nHost: x\r\n" + bearer + "\r\n";
  const std::string paths = R"({"paths":["art/hero.psd"]})";
  // Waits its turn on the engine, watched meanwhile for a client that goes away.
  const std::string checkout =
      "POST /tasks/0b0e8f8a-64c7-4b8e-9a4e-2f6f2b7d1c3e/checkout HTTP/1.1\r\nHost: x\r\n" + bearer +
      "Content-Type: application/json\r\nContent-Length: " + std::to_string(paths.size()) +
      "\r\n\r\n" + paths;
  return {{"health", health, {200}},
          {"tasks", tasks, {200}},
          {"checkout", checkout, {404}},
          {"pipelined health and tasks", health + tasks, {200, 200}}};
}

// Shared by every client.
struct Tally {
  std::atomic<int> answered = 0;
  // Requests sent on a kept connection as the idle limit ended (within 5% of it either side).
  std::atomic<int> sent_at_the_limit = 0;
  // Kept connections the service had closed, as seen before a request was sent on them.
  std::atomic<int> closed_while_idle = 0;
  // Requests on a kept connection that the service closed without reading them: its close and
  // the request crossed. Like a browser, the client sends such a request again on a new
  // connection.
  std::atomic<int> crossed_the_close = 0;

  // The load was there, and the limit ended on both sides of the requests sent at it, tens of
  // times at least. A machine with little to spare gets there later, not with fewer.
  bool enough() const {
    return answered > 1000 && sent_at_the_limit > 300 && closed_while_idle > 20;
  }

  void fault(std::string text) {
    std::lock_guard lock(mutex_);
    faults_.push_back(std::move(text));
  }
  std::vector<std::string> faults() const {
    std::lock_guard lock(mutex_);
    return faults_;
  }

private:
  mutable std::mutex mutex_;
  std::vector<std::string> faults_;
};

std::string describe(const RawClient::Answer& answer) {
  static constexpr const char* ends[] = {"whole", "closed", "reset", "no answer in time"};
  return fmt::format("{} after {} bytes: {}", ends[static_cast<int>(answer.end)],
                     answer.received.size(), answer.received.substr(0, 60));
}

// Sends `ask` on `connection` and reads its answers. A request on a kept connection that the
// service closed before it read any of it is sent once more, on a new connection.
void exchange(int port, std::optional<RawClient>& connection, bool kept, const Ask& ask,
              Tally& tally) {
  connection->send(ask.text);
  for (std::size_t i = 0; i < ask.statuses.size(); ++i) {
    auto answer = connection->read_answer(10s);
    if (answer.end == RawClient::Answer::End::Whole && answer.status == ask.statuses[i]) {
      ++tally.answered;
      continue;
    }
    if (kept && i == 0 && answer.received.empty() &&
        answer.end != RawClient::Answer::End::TimedOut) {
      ++tally.crossed_the_close;
      connection.emplace(port);
      exchange(port, connection, false, ask, tally);
      return;
    }
    tally.fault(fmt::format("{}, answer {}, on a {} connection: {}", ask.name, i + 1,
                            kept ? "kept" : "new", describe(answer)));
    connection.reset();
    return;
  }
}

// One client, for at least `least` and then until the tally has enough or `limit` has passed.
// Each round it sends one of `asks`, on a new connection or on the one it kept from the round
// before. A busy client reuses it at once; the others wait until about the idle limit has passed
// since the last answer, then check for the service's close as a browser does before they send.
void run_client(int port, const std::vector<Ask>& asks, std::chrono::milliseconds idle,
                Clock::time_point least, Clock::time_point limit, unsigned seed, bool busy,
                Tally& tally) {
  std::mt19937 random(seed);
  auto chance = [&](double p) { return std::uniform_real_distribution<>(0, 1)(random) < p; };
  std::optional<RawClient> connection;
  auto last_answer = Clock::now();
  for (;;) {
    auto now = Clock::now();
    if (now >= least && (tally.enough() || now >= limit))
      break;
    bool kept = connection && (busy || chance(0.7));
    if (kept && !busy) {
      auto wait = std::uniform_real_distribution<>(0.95, 1.05)(random);
      std::this_thread::sleep_until(last_answer +
                                    std::chrono::duration_cast<Clock::duration>(idle * wait));
      ++tally.sent_at_the_limit;
    }
    if (kept && connection->closed_by_server()) {
      ++tally.closed_while_idle;
      kept = false;
    }
    if (!kept)
      connection.emplace(port);
    exchange(port, connection, kept, asks[random() % asks.size()], tally);
    last_answer = Clock::now();
    if (connection && chance(0.3))
      connection.reset(); // a client that asks once and leaves
  }
}

} // namespace

TEST(ApiLoad, EveryRequestIsAnsweredOnNewAndKeptConnectionsAsTheIdleLimitEnds) {
  TempDir dir;
  write_service_config(dir / "config", ServiceConfig{});
  const auto idle = 150ms;
  ServiceProcess service(dir / "config",
                         {{"BRINDLE_LIMITS", fmt::format("keep_alive_idle_ms={}", idle.count())}});
  const auto all_asks = asks(service.token());

  constexpr int busy_clients = 4;
  constexpr int clients = 48;
  Tally total;
  const auto least = Clock::now() + 3s;
  const auto limit = least + 60s;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      run_client(service.port(), all_asks, idle, least, limit, 1000u + unsigned(c),
                 c < busy_clients, total);
    });
  for (auto& thread : threads)
    thread.join();

  std::printf("%d answers; %d requests sent at the idle limit, %d of them on connections closed "
              "before, %d crossing the close\n",
              total.answered.load(), total.sent_at_the_limit.load(), total.closed_while_idle.load(),
              total.crossed_the_close.load());
  auto faults = total.faults();
  for (std::size_t i = 0; i < std::min<std::size_t>(faults.size(), 10); ++i)
    ADD_FAILURE() << faults[i];
  EXPECT_EQ(faults.size(), 0u) << "requests without their answer";
  EXPECT_TRUE(total.enough());
  // A close and a request cross only when the request arrives in the instant between the
  // service's last look for one and its close. When the close came whenever a busy io thread got
  // to it, and took a request that had arrived meanwhile with it, one in thirty crossed it.
  EXPECT_LE(total.crossed_the_close * 50, total.sent_at_the_limit)
      << total.crossed_the_close << " of " << total.sent_at_the_limit << " crossed the close";
  EXPECT_TRUE(service.running());
}
