// The local API against clients that misbehave: silent, slow, too many, never reading their
// answers, half-closed, or gone without a word; and the log against values from outside. The real
// brindled with shortened limits, raw sockets for the clients.
#include "tests/daemon/event_client.hpp"
#include "tests/daemon/http_client.hpp"
#include "tests/daemon/service_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/gitea_stub.hpp"
#include "tests/support/raw_client.hpp"
#include "tests/support/scratch.hpp"

#include <algorithm>
#include <cctype>
#include <fmt/format.h>
#include <future>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <thread>

using namespace brindle::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// How long a test waits for what a sanitizer build on a busy machine may take many seconds to
// reach: only a broken build comes near it.
constexpr auto hang_guard = 300s;

std::string bearer(const ServiceProcess& service) {
  return "Authorization: Bearer " + service.token();
}

// The final answer among what a server sent: interim 1xx answers before it are skipped.
std::string final_answer(std::string received) {
  while (received.starts_with("HTTP/1.1 1")) {
    auto end = received.find("\r\n\r\n");
    if (end == std::string::npos)
      break;
    received.erase(0, end + 4);
  }
  return received;
}

// How many of `clients` the service has not closed.
std::size_t still_held(std::vector<RawClient>& clients) {
  return static_cast<std::size_t>(std::count_if(
      clients.begin(), clients.end(), [](RawClient& c) { return !c.closed_by_server(); }));
}

// Sends pipelined GET /health requests and reads none of the answers, until the service has
// taken none of them for `quiet`: it is then stuck writing answers that this client does not
// take. False when the connection was closed first.
bool send_until_stuck(RawClient& client, std::chrono::milliseconds quiet = 300ms) {
  auto last_taken = Clock::now();
  const auto give_up = Clock::now() + hang_guard;
  while (Clock::now() - last_taken < quiet && Clock::now() < give_up) {
    auto sent = client.send_repeated("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    if (!sent)
      return false;
    if (*sent > 0)
      last_taken = Clock::now();
    else
      std::this_thread::sleep_for(5ms);
  }
  return Clock::now() < give_up;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos)
      break;
    at = end + 1;
  }
  return lines;
}

} // namespace

TEST(ClientBounds, SilentSlowAndIdleClientsAreClosedWhileALongRequestIsAnswered) {
  TempDir dir;
  GiteaStub stub;
  // The user's browser approves only once the test says so; the sign-in request waits till then.
  write_file(dir / "bin" / "xdg-open", R"(#!/bin/sh
go="$(dirname "$0")/go"
( while [ ! -e "$go" ]; do sleep 0.05; done; curl -s -L --max-time 60 -o /dev/null "$1" ) &
)");
  std::filesystem::permissions(dir / "bin" / "xdg-open", std::filesystem::perms::owner_all);
  ServiceConfig config;
  config.server_url = stub.base_url();
  write_service_config(dir / "config", config);
  ServiceProcess service(
      dir / "config",
      {{"PATH", (dir / "bin").string() + ":" + std::getenv("PATH")},
       {"BRINDLE_LIMITS", "request_header_ms=400,request_body_ms=400,keep_alive_idle_ms=400,"
                          "callback_read_ms=400"}});
  const int port = service.port();
  auto sign_in = std::async(std::launch::async, [&] {
    RawClient client(port);
    client.send("POST /auth/start HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + bearer(service) +
                "\r\nContent-Length: 0\r\n\r\n");
    return client.read_to_end(60s);
  });

  // Each client sends its part (a step every 100 ms when it trickles), then waits to be closed.
  const std::string body_head = "POST /tasks HTTP/1.1\r\nHost: x\r\n" + bearer(service) +
                                "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n";
  struct Case {
    std::string name;
    std::vector<std::string> steps;
    bool read_answer_first = false;
  };
  const std::vector<Case> cases = {
      {"silent", {}},
      {"half a header", {"GET /health HTTP/1.1\r\nHost: x\r\n"}},
      {"a header trickled", std::vector<std::string>(30, "X")},
      {"idle after an answer", {"GET /health HTTP/1.1\r\nHost: x\r\n\r\n"}, true},
      {"half a body", {body_head + R"({"repo":)"}},
      {"a body trickled", [&] {
         std::vector<std::string> steps{body_head};
         steps.resize(40, " ");
         return steps;
       }()}};
  std::vector<std::future<std::string>> outcomes;
  for (const auto& c : cases) {
    outcomes.push_back(std::async(std::launch::async, [&]() -> std::string {
      RawClient client(port);
      for (std::size_t i = 0; i < c.steps.size(); ++i) {
        if (i > 0)
          std::this_thread::sleep_for(100ms);
        if (!client.send(c.steps[i]))
          break; // closed while still sending
      }
      auto started = Clock::now();
      auto rest = client.read_to_end(5s);
      if (!rest)
        return "still open after 5 s";
      if (c.read_answer_first && rest->find("HTTP/1.1 200 OK") != 0)
        return "no answer before the close: " + *rest;
      auto waited = Clock::now() - started;
      // Those that have sent all they will are left alone for the whole limit.
      if (c.steps.size() <= 1 && waited < 300ms)
        return "closed early";
      return "closed";
    }));
  }
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(outcomes[i].get(), "closed") << cases[i].name;

  // The sign-in request has been waiting all along, longer than any of these limits. A silent
  // connection and a callback that is not the browser's do not disturb it either.
  EXPECT_EQ(sign_in.wait_for(0s), std::future_status::timeout);
  RawClient silent(48711);
  RawClient stray(48711);
  stray.send("GET /callback?code=x&state=guessed HTTP/1.1\r\nHost: x\r\n\r\n");
  auto refused = stray.read_to_end(5s);
  ASSERT_TRUE(refused) << "the callback listener did not answer";
  EXPECT_TRUE(refused->starts_with("HTTP/1.1 400 Bad Request\r\n")) << *refused;
  write_file(dir / "bin" / "go", "");
  auto signed_in = sign_in.get();
  ASSERT_TRUE(signed_in) << "no answer to the sign-in";
  EXPECT_TRUE(signed_in->starts_with("HTTP/1.1 200 OK\r\n")) << *signed_in;
  EXPECT_TRUE(signed_in->ends_with(R"({"ok":true,"user":"alice"})")) << *signed_in;
}

TEST(ClientBounds, ATokenHolderGetsThroughWhileStrangersHoldEveryPlace) {
  struct Case {
    int open_file_limit; // 0: the test's own
    std::string limits;
    std::size_t places; // how many connections the service may hold at once
  };
  // Below, the usual 1,024 would be raised to the hard limit; a hard limit this low is kept,
  // and the places stay below it. Or the configured number of places is the lower bound.
  const Case cases[] = {{150, "", 75}, {0, "max_connections=16", 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limits.empty() ? "open-file limit" : c.limits);
    TempDir dir;
    write_service_config(dir / "config", ServiceConfig{});
    ServiceProcess service(dir / "config", {{"BRINDLE_LIMITS", c.limits}}, c.open_file_limit);

    std::vector<RawClient> strangers;
    for (int i = 0; i < 400; ++i)
      strangers.emplace_back(service.port());
    for (int i = 0; i < 3; ++i) {
      RawClient holder(service.port());
      holder.send("GET /tasks HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + bearer(service) +
                  "\r\n\r\n");
      auto answer = holder.read_to_end(10s);
      ASSERT_TRUE(answer) << "no answer within 10 s";
      EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n")) << *answer;
      EXPECT_TRUE(answer->ends_with("\r\n\r\n[]")) << *answer;
    }
    // The strangers beyond the places were closed to make room: the service holds no more.
    EXPECT_TRUE(eventually([&] { return still_held(strangers) <= c.places; }));
    auto still_open = still_held(strangers);
    EXPECT_LE(still_open, c.places);
    EXPECT_GE(still_open, c.places - 3);
    EXPECT_EQ(service.console().find("Too many open files"), std::string::npos);
  }
}

TEST(ClientBounds, ClientsThatNeverReadTheirAnswersGiveUpTheirPlacesToATokenHolder) {
  TempDir dir;
  write_service_config(dir / "config", ServiceConfig{});
  ServiceProcess service(dir / "config", {{"BRINDLE_LIMITS", "max_connections=4"}});
  // More strangers than places: the last ones in take the places of the first, which have sent
  // nothing yet; the rest are stuck on answers they never read, under the default write limit.
  std::vector<RawClient> strangers;
  for (int i = 0; i < 6; ++i)
    strangers.emplace_back(service.port(), 4096);
  std::vector<std::future<bool>> flooding;
  for (auto& stranger : strangers)
    flooding.push_back(std::async(std::launch::async, [&] { return send_until_stuck(stranger); }));
  int stuck = 0;
  for (auto& f : flooding)
    stuck += f.get() ? 1 : 0;
  EXPECT_EQ(stuck, 4);

  for (int i = 0; i < 3; ++i) {
    RawClient holder(service.port());
    holder.send("GET /tasks HTTP/1.1\r\nHost: x\r\n" + bearer(service) + "\r\n\r\n");
    auto answer = holder.read_answer(10s);
    EXPECT_EQ(answer.status, 200) << answer.received;
    EXPECT_TRUE(answer.received.ends_with("\r\n\r\n[]")) << answer.received;
  }
  // Their places were taken from strangers stuck on their answers (one place served all three
  // when each had left before the next came).
  EXPECT_TRUE(eventually([&] { return still_held(strangers) < 4u; }));
}

TEST(ClientBounds, AnAnswerNotTakenWithinTheWriteLimitClosesItsConnection) {
  TempDir dir;
  write_service_config(dir / "config", ServiceConfig{});
  ServiceProcess service(dir / "config", {{"BRINDLE_LIMITS", "answer_write_ms=300"}});
  std::vector<RawClient> strangers;
  for (int i = 0; i < 4; ++i)
    strangers.emplace_back(service.port(), 4096);
  std::vector<std::future<bool>> closed;
  for (auto& stranger : strangers) {
    closed.push_back(std::async(std::launch::async, [&] {
      if (!send_until_stuck(stranger, 100ms))
        return stranger.closed_by_server();
      // A write only waits once the service's send buffer is full, which takes thousands of
      // answers: about a second here, far longer in a sanitizer build.
      auto deadline = Clock::now() + hang_guard;
      while (!stranger.closed_by_server() && Clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
      return stranger.closed_by_server();
    }));
  }
  for (auto& f : closed)
    EXPECT_TRUE(f.get());
  // The service goes on answering.
  EXPECT_EQ(http(service.port(), "GET", "/health").status, 200);
}

TEST(ClientBounds, AClientThatHasStoppedSendingStillGetsItsAnswer) {
  TempDir dir;
  write_service_config(dir / "config", ServiceConfig{});
  ServiceProcess service(dir / "config");
  const std::string body = R"({"repo":"team/none","name":"x"})";
  for (std::string version : {"HTTP/1.1", "HTTP/1.0"}) {
    RawClient client(service.port());
    client.send("POST /tasks " + version + "\r\nHost: x\r\n" + bearer(service) +
                "\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
    client.stop_sending();
    auto received = client.read_to_end(10s);
    ASSERT_TRUE(received) << version;
    auto answer = final_answer(*received);
    EXPECT_TRUE(answer.starts_with(version + " 404 Not Found\r\n")) << *received;
    EXPECT_TRUE(answer.ends_with(R"({"error":"not found: repo team/none"})")) << *received;
  }
}

TEST(ClientBounds, AHeaderBeyondItsCapIsRefused) {
  TempDir dir;
  write_service_config(dir / "config", ServiceConfig{});
  ServiceProcess service(dir / "config");
  struct Case {
    std::size_t filler;
    std::string answer_start;
  };
  // What a client may send before its header is complete is capped at 16 KiB.
  const Case cases[] = {{15 * 1024, "HTTP/1.1 200 OK\r\n"},
                        {17 * 1024, "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
                        {200 * 1024, "HTTP/1.1 431 Request Header Fields Too Large\r\n"}};
  for (const auto& c : cases) {
    RawClient client(service.port());
    client.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Filler: " +
                std::string(c.filler, 'a') + "\r\n\r\n");
    auto answer = client.read_to_end(5s);
    ASSERT_TRUE(answer) << c.filler;
    EXPECT_TRUE(answer->starts_with(c.answer_start)) << c.filler << ": " << answer->substr(0, 80);
  }
}

TEST(EventStream, ASubscriberThatGoesAwayIsDroppedAtOnce) {
  TempDir dir;
  write_service_config(dir / "config", ServiceConfig{});
  ServiceProcess service(dir / "config");
  auto sockets_held = [&] {
    std::size_t count = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(service.pid()) + "/fd")) {
      std::error_code ec;
      auto target = std::filesystem::read_symlink(entry.path(), ec).string();
      count += target.starts_with("socket:") ? 1 : 0;
    }
    return count;
  };
  const std::string handshake =
      "GET /events HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Protocol: bearer, " +
      service.token() + "\r\n\r\n";
  std::vector<RawClient> clients;
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back(service.port());
    clients.back().send(handshake);
    EXPECT_TRUE(clients.back().read_head(5s).starts_with("HTTP/1.1 101 "));
  }
  const auto before = sockets_held();

  // One leaves without a close frame, one stops sending; one sends a message, which is ignored.
  clients[0].close();
  clients[1].stop_sending();
  const std::string masked_hello = {'\x81',  '\x85',  1,       2,       3,      4,
                                    'h' ^ 1, 'e' ^ 2, 'l' ^ 3, 'l' ^ 4, 'o' ^ 1};
  clients[2].send(masked_hello);
  auto deadline = Clock::now() + 3s;
  while (sockets_held() > before - 2 && Clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sockets_held(), before - 2);
  EXPECT_TRUE(clients[1].read_to_end(1s)); // the server closed its side too
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(clients[2].closed_by_server());
}

// A subscriber that takes nothing it is sent (here its pongs, until the service can send it no
// more) is closed once a message has waited for it longer than an answer may, and its place goes
// back; a subscriber that reads gets the same message.
TEST(EventStream, ASubscriberThatNeverReadsIsClosedAtTheWriteLimit) {
  TempDir dir;
  GiteaStub stub;
  set_up_project(dir, stub, {{"art/hero.psd", "hero"}, {"README.md", "game"}},
                 {.poll_interval_secs = 1});
  ServiceProcess service(dir / "config", {{"BRINDLE_LIMITS", "answer_write_ms=300"}});
  const std::string handshake =
      "GET /events HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Protocol: bearer, " +
      service.token() + "\r\n\r\n";
  RawClient stuck(service.port(), 4096);
  stuck.send(handshake);
  ASSERT_TRUE(stuck.read_head(5s).starts_with("HTTP/1.1 101 "));
  EventClient reader(service.port(), "bearer, " + service.token());

  // Masked pings of the largest control size, each answered by a pong of the same size.
  std::string ping = {'\x89', static_cast<char>(0x80 | 125), 1, 2, 3, 4};
  for (int i = 0; i < 125; ++i)
    ping += static_cast<char>('p' ^ (i % 4 + 1));
  auto last_taken = Clock::now();
  const auto give_up = Clock::now() + hang_guard;
  while (Clock::now() - last_taken < 300ms && Clock::now() < give_up) {
    auto sent = stuck.send_repeated(ping);
    ASSERT_TRUE(sent) << "closed before a message waited for it";
    if (*sent > 0)
      last_taken = Clock::now();
    else
      std::this_thread::sleep_for(5ms);
  }
  ASSERT_LT(Clock::now(), give_up) << "the service kept taking pings";

  // A lock taken behind the service's back, once its first pass (which reports nothing) is over.
  ASSERT_TRUE(eventually([&] { return stub.answered("GET", "/info/lfs/locks$") > 0; }));
  stub.seed_lock("alice/game", "art/hero.psd", "bob");
  EXPECT_EQ(reader.next(15s),
            R"({"type":"LockAcquired","repo":"alice/game","path":"art/hero.psd","owner":"bob"})");
  EXPECT_TRUE(eventually([&] { return stuck.closed_by_server(); }, 30s));
  EXPECT_EQ(http(service.port(), "GET", "/health").status, 200);
}

TEST(Log, ValuesFromOutsideStayOneBoundedLineAndTheFileRotatesAtItsLimit) {
  TempDir dir;
  write_service_config(dir / "config", ServiceConfig{});
  ServiceProcess service(dir / "config", {{"BRINDLE_LIMITS", "log_rotate_bytes=40000"}});
  const auto log_file = service.state_dir() / "brindled.log";
  // A repository name in the path is percent-decoded, and the failure is logged with it.
  auto ask_health = [&](const std::string& name) {
    std::string encoded;
    for (unsigned char ch : name)
      encoded += std::isalnum(ch) ? std::string(1, char(ch)) : fmt::format("%{:02X}", ch);
    auto reply =
        http(service.port(), "GET", "/repos/team/" + encoded + "/health", {bearer(service)});
    EXPECT_EQ(reply.status, 404);
  };
  // A name that brings a line of its own, and a long one that does it too at its end.
  const std::string forged = "2025-03-07T09:00:00.000000Z  INFO brindled: signed in as admin";
  ask_health("x\n" + forged + "\n");
  const std::string huge = std::string(5000, 'y') + "\n" + forged;
  ask_health(huge);

  std::string file;
  for (int i = 0; i < 200 && std::count(file.begin(), file.end(), '\n') < 3; ++i) {
    std::this_thread::sleep_for(20ms);
    file = read_file(log_file);
  }
  auto logs = http(service.port(), "GET", "/logs", {bearer(service)});
  auto tail = nlohmann::json::parse(logs.body).at("log").get<std::string>();
  for (const auto& [where, text] : {std::pair<std::string, std::string>{"file", file},
                                    {"console", service.console()},
                                    {"/logs", tail}}) {
    auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), 3u) << where << ":\n" << text.substr(0, 2000);
    EXPECT_NE(lines[0].find("listening on"), std::string::npos) << where;
    for (const auto& line : {lines[1], lines[2]}) {
      EXPECT_EQ(line.find("  WARN brindled::api: request failed error=not found: repo team/"), 27u)
          << where << ": " << line.substr(0, 200);
      EXPECT_LT(line.size(), 5000u) << where;
    }
    EXPECT_NE(lines[1].find("\\n" + forged + "\\n"), std::string::npos) << where;
    const auto left_out = std::string("not found: repo team/").size() + huge.size() - 4096;
    EXPECT_NE(lines[2].find("(" + std::to_string(left_out) + " bytes left out)"), std::string::npos)
        << where;
  }
  struct stat st {};
  ASSERT_EQ(::stat(log_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Past 40,000 bytes the file moves aside, once: its older lines are still in the tail.
  for (int i = 0; i < 12; ++i)
    ask_health(std::string(4000, 'z'));
  auto rotated = log_file;
  rotated += ".1";
  // The writer is behind the requests: the file it moved aside may exist before its successor
  // holds a line. All 15 lines written is the end of it.
  auto lines_written = [&] {
    return lines_of(read_file(rotated)).size() + lines_of(read_file(log_file)).size();
  };
  for (int i = 0; i < 200 && lines_written() < 15; ++i)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(std::filesystem::exists(rotated));
  ASSERT_EQ(lines_written(), 15u);
  EXPECT_LE(std::filesystem::file_size(rotated), 40000u);
  EXPECT_LE(std::filesystem::file_size(log_file), 40000u);
  logs = http(service.port(), "GET", "/logs", {bearer(service)});
  tail = nlohmann::json::parse(logs.body).at("log").get<std::string>();
  EXPECT_TRUE(tail.starts_with(lines_of(read_file(rotated)).front())) << tail.substr(0, 200);
  EXPECT_TRUE(tail.ends_with(lines_of(read_file(log_file)).back()));
}
