// Measures the service's local API on loopback: time from start to listening, idle resident
// memory, and requests per second with latency percentiles for GET /health and GET /tasks with
// 1,000 stored tasks from several keep-alive connections at once.
//
// The poller runs its first pass at start-up (no repositories are configured, so it is short)
// and then not again: poll_interval_secs is an hour, which keeps poller passes out of the
// measurement window.
//
//   api_bench [--connections N] [--requests-per-connection M]
//
// With --idle-strangers N it measures instead how the service bears N connections from clients
// without the token that never finish a request: each holds --header-bytes B bytes of an
// unfinished header (0: connected, nothing sent). It reports the service's resident memory with
// them connected, how many it still holds, and the latency of one token holder's GET /health and
// GET /tasks meanwhile. --soft-file-limit L starts the service with that soft limit of open
// files (the usual desktop value is 1,024); --brindled PATH measures another build.
//
//   api_bench --idle-strangers 1500 [--header-bytes 61440] [--soft-file-limit 1024]
#include "tests/support/child_process.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/scratch.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace http = boost::beast::http;
namespace test = brindle::test;
using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

std::string tasks_json(int count) {
  std::string out = "{\n  \"tasks\": [";
  for (int i = 0; i < count; ++i) {
    out += fmt::format(R"({}
    {{
      "id": "{:08x}-1111-4222-8333-{:012x}",
      "name": "Task number {}",
      "slug": "task-number-{}",
      "repo": "team/game",
      "branch": "wip/alice/task-number-{}",
      "pr_number": {},
      "files": ["art/hero_{}.psd", "art/level_{}.umap"],
      "state": "{}",
      "created_at": "2025-03-07T09:05:01Z",
      "updated_at": "2025-03-07T09:05:01Z"
    }})",
                       i == 0 ? "" : ",", i, i, i, i, i, i % 3 == 0 ? "null" : std::to_string(i), i,
                       i, i % 3 == 0 ? "Active" : "Submitted");
  }
  out += "\n  ],\n  \"active\": {}\n}";
  return out;
}

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0)
      return std::stol(line.substr(6));
  return -1;
}

struct Sample {
  std::vector<double> latencies_ms;
  double seconds = 0;
};

// `connections` keep-alive connections, each sending `per_connection` requests one after another.
Sample load(int port, const std::string& request, int connections, int per_connection) {
  std::vector<std::vector<double>> per_thread(static_cast<std::size_t>(connections));
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  auto run_connection = [&](int c) {
    boost::asio::io_context io;
    tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    socket.set_option(tcp::no_delay(true));
    boost::beast::flat_buffer buffer;
    // Beast reads at most the buffer's free room per call: without room for 64 KiB the client
    // takes a /tasks answer in hundreds of small reads and measures itself more than the service.
    buffer.reserve(std::size_t{1} << 20);
    auto& out = per_thread[static_cast<std::size_t>(c)];
    out.reserve(static_cast<std::size_t>(per_connection));
    ++ready;
    while (!go.load())
      std::this_thread::yield();
    for (int i = 0; i < per_connection; ++i) {
      auto start = Clock::now();
      boost::asio::write(socket, boost::asio::buffer(request));
      http::response<http::string_body> res;
      http::read(socket, buffer, res);
      if (res.result_int() != 200) {
        std::fprintf(stderr, "unexpected status %d\n", res.result_int());
        std::exit(1);
      }
      out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  };
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      try {
        run_connection(c);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "connection %d failed: %s\n", c, e.what());
        std::_Exit(1);
      }
    });
  }
  while (ready.load() < connections)
    std::this_thread::yield();
  auto start = Clock::now();
  go = true;
  for (auto& t : threads)
    t.join();
  Sample sample;
  sample.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& v : per_thread)
    sample.latencies_ms.insert(sample.latencies_ms.end(), v.begin(), v.end());
  std::sort(sample.latencies_ms.begin(), sample.latencies_ms.end());
  return sample;
}

double percentile(const std::vector<double>& sorted, double p) {
  auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
  return sorted[index];
}

void report(const char* name, const Sample& s) {
  std::printf("%-22s %8zu requests  %9.0f req/s  p50 %7.3f ms  p99 %7.3f ms  max %7.3f ms\n", name,
              s.latencies_ms.size(), static_cast<double>(s.latencies_ms.size()) / s.seconds,
              percentile(s.latencies_ms, 0.50), percentile(s.latencies_ms, 0.99),
              s.latencies_ms.back());
}

// --- Idle strangers ---------------------------------------------------------------------------

// One request on a keep-alive connection; the status, or -1 when no whole answer came within
// `limit` (a service that no longer takes connections never answers).
int timed_exchange(int fd, const std::string& request, std::chrono::milliseconds limit) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
    return -1;
  std::string received;
  std::size_t needed = std::string::npos;
  auto deadline = Clock::now() + limit;
  while (needed == std::string::npos || received.size() < needed) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
      return -1;
    char buffer[64 * 1024];
    auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0)
      return -1;
    received.append(buffer, static_cast<std::size_t>(n));
    auto end = received.find("\r\n\r\n");
    if (needed == std::string::npos && end != std::string::npos) {
      auto at = received.find("Content-Length: ");
      std::size_t length = at < end ? std::stoul(received.substr(at + 16)) : 0;
      needed = end + 4 + length;
    }
  }
  return std::stoi(received.substr(9, 3));
}

struct Holder {
  std::vector<double> latencies_ms;
  int failures = 0;
};

// A token holder's requests, one after another; a connection the service closed (to make room)
// is opened anew, as a browser does.
Holder hold(int port, const std::string& request, int count) {
  Holder h;
  int fd = -1;
  for (int i = 0; i < count && h.failures < 3; ++i) {
    auto start = Clock::now();
    if (fd < 0)
      fd = test::try_connect_loopback(port);
    int status = fd < 0 ? -1 : timed_exchange(fd, request, std::chrono::seconds(10));
    if (status != 200) {
      ++h.failures;
      if (fd >= 0)
        ::close(fd);
      fd = -1;
      continue;
    }
    h.latencies_ms.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  if (fd >= 0)
    ::close(fd);
  std::sort(h.latencies_ms.begin(), h.latencies_ms.end());
  return h;
}

int run_idle_strangers(pid_t pid, int port, const std::string& token, int strangers,
                       std::size_t header_bytes) {
  std::string part;
  if (header_bytes > 0) {
    part = "GET /tasks HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: ";
    part.resize(std::max(header_bytes, part.size()), 'a');
  }
  long before = rss_kib(pid);
  std::vector<int> fds;
  int refused = 0;
  for (int i = 0; i < strangers; ++i) {
    int fd = test::try_connect_loopback(port);
    if (fd < 0) {
      ++refused;
      continue;
    }
    if (!part.empty())
      (void)::send(fd, part.data(), part.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  long with_strangers = rss_kib(pid);

  auto health =
      hold(port,
           "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n",
           2000);
  auto tasks = hold(
      port, "GET /tasks HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n",
      500);
  // A stranger is still held when the service has not closed its connection: whatever answer it
  // sent (431 to an oversized header) is read past to see.
  std::size_t still_open = 0;
  for (int fd : fds) {
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
    }
    still_open += n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 1 : 0;
  }
  std::printf("brindled with idle strangers (%d connections, %zu header bytes each, %u CPUs)\n",
              strangers, header_bytes, std::thread::hardware_concurrency());
  std::printf("resident memory before   %8.1f MiB\n", static_cast<double>(before) / 1024.0);
  std::printf("resident memory with     %8.1f MiB\n", static_cast<double>(with_strangers) / 1024.0);
  std::printf("strangers still held     %8zu of %d (%d not connected)\n", still_open, strangers,
              refused);
  for (const auto& [name, h] : {std::pair<const char*, const Holder&>{"GET /health", health},
                                {"GET /tasks (1000)", tasks}}) {
    if (h.latencies_ms.empty()) {
      std::printf("%-22s token holder got no answer (%d tries of 10 s)\n", name, h.failures);
      continue;
    }
    std::printf("%-22s %8zu requests  p50 %7.3f ms  p99 %7.3f ms  max %7.3f ms  failures %d\n",
                name, h.latencies_ms.size(), percentile(h.latencies_ms, 0.50),
                percentile(h.latencies_ms, 0.99), h.latencies_ms.back(), h.failures);
  }
  for (int fd : fds)
    ::close(fd);
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  int connections = 8;
  int per_connection = 2000;
  int idle_strangers = 0;
  std::size_t header_bytes = 0;
  int soft_file_limit = 0;
  std::string program = BRINDLED_PATH;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--connections")
      connections = std::atoi(argv[i + 1]);
    else if (flag == "--requests-per-connection")
      per_connection = std::atoi(argv[i + 1]);
    else if (flag == "--idle-strangers")
      idle_strangers = std::atoi(argv[i + 1]);
    else if (flag == "--header-bytes")
      header_bytes = static_cast<std::size_t>(std::atol(argv[i + 1]));
    else if (flag == "--soft-file-limit")
      soft_file_limit = std::atoi(argv[i + 1]);
    else if (flag == "--brindled")
      program = argv[i + 1];
  }

  test::TempDir root;
  auto state = root / "config" / "brindle";
  int port = test::free_port();
  test::write_file(state / "config.toml",
                   fmt::format("server_url = \"http://127.0.0.1:9\"\nuser = \"alice\"\n"
                               "bind = \"127.0.0.1:{}\"\npoll_interval_secs = 3600\n",
                               port));
  test::write_file(state / "tasks.json", tasks_json(1000));

  // Start-up: from spawning the process to its first answer on the port.
  auto spawned = Clock::now();
  test::ChildProcess service(
      {.argv = {program},
       .set_env = {{"XDG_CONFIG_HOME", (root / "config").string()}, {"NO_COLOR", "1"}},
       .quiet = true,
       .open_file_limit = soft_file_limit,
       .soft_file_limit_only = true,
       .stop_signal = SIGKILL});
  if (!service.wait_for_port(port, std::chrono::seconds(10))) {
    std::fprintf(stderr, "brindled did not come up\n");
    return 1;
  }
  double listening_ms = std::chrono::duration<double, std::milli>(Clock::now() - spawned).count();
  pid_t pid = service.pid();

  std::this_thread::sleep_for(std::chrono::seconds(2));
  long idle_rss = rss_kib(pid);

  std::string token = test::read_file(state / "api-token");
  if (idle_strangers > 0)
    return run_idle_strangers(pid, port, token, idle_strangers, header_bytes);
  auto health =
      load(port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", connections, per_connection);
  auto tasks = load(
      port, "GET /tasks HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n",
      connections, per_connection / 4);
  long loaded_rss = rss_kib(pid);

  std::printf("brindled api benchmark (%d connections, keep-alive, loopback, %u CPUs)\n",
              connections, std::thread::hardware_concurrency());
  std::printf("start-up to listening   %8.1f ms\n", listening_ms);
  std::printf("idle resident memory    %8.1f MiB\n", static_cast<double>(idle_rss) / 1024.0);
  report("GET /health", health);
  report("GET /tasks (1000)", tasks);
  std::printf("resident memory after   %8.1f MiB\n", static_cast<double>(loaded_rss) / 1024.0);

  return 0;
}
