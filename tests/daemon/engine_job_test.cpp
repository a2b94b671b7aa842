// A request's engine job leaves the queue when its client goes away before the job's turn.
#include "core/model/task_store.hpp"
#include "daemon/api/engine_call.hpp"
#include "tests/support/scratch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <future>
#include <gtest/gtest.h>

using namespace brindle;
using namespace brindle::daemon;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

struct Connection {
  asio::io_context io;
  tcp::socket client{io};
  std::optional<api::beast::tcp_stream> server;
  api::beast::flat_buffer buffer;
  api::RequestParser parser;
  std::optional<api::Exchange> exchange;

  Connection() {
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    client.connect(acceptor.local_endpoint());
    server.emplace(acceptor.accept());
    exchange.emplace(*server, buffer, parser);
  }
};

// A job for a request on one connection, queued behind a job that holds the engine until
// `release` is set.
struct Fixture {
  test::TempDir dir;
  AppState state;
  std::promise<void> release;
  std::atomic<bool> ran{false};
  std::optional<std::optional<int>> outcome;
  Connection c;

  Fixture() {
    auto store = load_task_store(dir / "tasks.json");
    state.engine = std::make_shared<EngineWorker>(
        Engine("alice", nullptr, std::move(*store), "http://127.0.0.1:9"));
    // Holds the engine until released, so the next job waits in the queue.
    auto gate = release.get_future().share();
    state.engine->submit([gate](Engine&) { return (gate.wait(), 0); }, [](int) {});
  }

  // Starts the request's job and lets it reach the queue.
  void start() {
    auto body = [this]() -> asio::awaitable<void> {
      auto job = [this](Engine&) { return (ran = true, 7); };
      outcome = co_await api::run_engine_job(*c.exchange, state, std::move(job));
    };
    asio::co_spawn(c.io, std::move(body), asio::detached);
    c.io.run_for(std::chrono::milliseconds(50));
  }

  void finish() {
    for (int i = 0; i < 500 && !outcome; ++i)
      c.io.run_for(std::chrono::milliseconds(10));
  }
};

} // namespace

TEST(EngineJob, RunsForAClientThatStays) {
  Fixture f;
  f.start();
  f.release.set_value();
  f.finish();
  ASSERT_TRUE(f.outcome);
  EXPECT_EQ(*f.outcome, 7);
  EXPECT_TRUE(f.ran);
}

TEST(EngineJob, IsSkippedWhenTheClientLeavesBeforeItsTurn) {
  Fixture f;
  f.start();
  f.c.client.close();
  f.c.io.run_for(std::chrono::milliseconds(100)); // the close is noticed while the job waits
  f.release.set_value();
  f.finish();
  ASSERT_TRUE(f.outcome);
  EXPECT_EQ(*f.outcome, std::nullopt);
  // The queue has moved on without running it.
  EXPECT_EQ(f.state.engine->call([](Engine&) { return 1; }), 1);
  EXPECT_FALSE(f.ran);
}
