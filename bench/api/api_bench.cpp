// Measures the service's local API on loopback: time from start to listening, idle resident
// memory, and requests per second with latency percentiles for GET /health and GET /tasks with
// 1,000 stored tasks from several keep-alive connections at once, with the service's context
// switches per request.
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
// GET /tasks meanwhile. With --never-reading N the N strangers instead send pipelined GET /health
// requests and never read the answers, until the service is stuck writing to each of them.
// --soft-file-limit L starts the service with that soft limit of open files (the usual desktop
// value is 1,024), --limits TEXT with that BRINDLE_LIMITS (a lower max_connections lets fewer
// strangers fill every place), and --brindled PATH measures another build.
//
// With --nginx R it compares GET /health with nginx (1 worker, keep-alive, a small JSON answer
// from its own configuration in a temporary folder, on 127.0.0.1) on the same connections: R
// rounds of each in turns, and the medians of their requests per second.
//
//   api_bench --nginx 5 [--brindled build-before/daemon/brindled]
//   api_bench --idle-strangers 1500 [--header-bytes 61440] [--soft-file-limit 1024]
//   api_bench --never-reading 40 --limits max_connections=32
#include "tests/support/child_process.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/raw_client.hpp"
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
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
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

// The context switches of all the process's threads so far: how often its threads handed work to
// each other or waited, which costs latency on a service with one client.
long context_switches(pid_t pid) {
  long total = 0;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line))
      if (line.find("ctxt_switches:") != std::string::npos)
        total += std::stol(line.substr(line.find(':') + 1));
  }
  return total;
}

struct Sample {
  std::vector<double> latencies_ms;
  double seconds = 0;
  long context_switches = 0; // of the service, during the sample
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
  const auto count = static_cast<double>(s.latencies_ms.size());
  std::printf("%-22s %8zu requests  %9.0f req/s  p50 %7.3f ms  p99 %7.3f ms  max %7.3f ms  "
              "%5.2f switches/req\n",
              name, s.latencies_ms.size(), count / s.seconds, percentile(s.latencies_ms, 0.50),
              percentile(s.latencies_ms, 0.99), s.latencies_ms.back(),
              static_cast<double>(s.context_switches) / count);
}

// --- nginx as the reference -------------------------------------------------------------------

// nginx on 127.0.0.1:`port` with one worker, answering GET /health with a small JSON text.
std::unique_ptr<test::ChildProcess> start_nginx(const std::filesystem::path& dir, int port) {
  std::filesystem::create_directories(dir / "logs");
  auto d = dir.string();
  test::write_file(dir / "nginx.conf", fmt::format(R"(worker_processes 1;
daemon off;
master_process off;
pid {0}/nginx.pid;
error_log {0}/logs/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 60s;
  client_body_temp_path {0}/body;
  proxy_temp_path {0}/proxy;
  fastcgi_temp_path {0}/fastcgi;
  uwsgi_temp_path {0}/uwsgi;
  scgi_temp_path {0}/scgi;
  server {{
    listen 127.0.0.1:{1};
    location /health {{
      default_type application/json;
      return 200 '{{"status":"ok","version":"0.1.0"}}';
    }}
  }}
}}
)",
                                                   d, port));
  auto nginx = std::make_unique<test::ChildProcess>(test::ChildSpec{
      .argv = {"/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf"}, .stop_signal = SIGKILL});
  if (!nginx->wait_for_port(port, std::chrono::seconds(10)))
    throw std::runtime_error("nginx did not come up: " + nginx->output());
  return nginx;
}

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double requests_per_second(const Sample& s) {
  return static_cast<double>(s.latencies_ms.size()) / s.seconds;
}

// --- Strangers ---------------------------------------------------------------------------------

struct Holder {
  std::vector<double> latencies_ms;
  int failures = 0;
};

// A token holder's requests, one after another; a connection the service closed (to make room)
// is opened anew, as a browser does.
Holder hold(int port, const std::string& request, int count) {
  Holder h;
  std::optional<test::RawClient> connection;
  for (int i = 0; i < count && h.failures < 3; ++i) {
    auto start = Clock::now();
    if (!connection)
      connection = test::RawClient::try_connect(port);
    bool answered = connection && connection->send(request) &&
                    connection->read_answer(std::chrono::seconds(10)).status == 200;
    if (!answered) {
      ++h.failures;
      connection.reset();
      continue;
    }
    h.latencies_ms.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(h.latencies_ms.begin(), h.latencies_ms.end());
  return h;
}

// The CPU time the process has used so far, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // utime and stime are the 12th and 13th fields after the name in parentheses.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 1; i <= 13 && fields >> field; ++i) {
    if (i == 12)
      utime = std::stol(field);
    if (i == 13)
      stime = std::stol(field);
  }
  return utime + stime;
}

// Pipelined GET /health requests to every stranger, none of whose answers is read, until the
// service has taken no more from any of them and has used no CPU time for half a second: each is
// then stuck on answers it does not take, rather than waiting for its turn.
void send_until_stuck(pid_t pid, std::vector<test::RawClient>& strangers) {
  long ticks = cpu_ticks(pid);
  for (auto last_busy = Clock::now(); Clock::now() - last_busy < std::chrono::milliseconds(500);
       std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
    for (auto& stranger : strangers)
      if (stranger.send_repeated("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").value_or(0) > 0)
        last_busy = Clock::now();
    if (long now = cpu_ticks(pid); now != ticks) {
      ticks = now;
      last_busy = Clock::now();
    }
  }
}

// How strangers that connect and never finish a request, or (`never_reading`) send pipelined
// requests and never read the answers, weigh on the service and on a token holder.
int run_strangers(pid_t pid, int port, const std::string& token, int count,
                  std::size_t header_bytes, bool never_reading) {
  std::string part;
  if (header_bytes > 0) {
    part = "GET /tasks HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: ";
    part.resize(std::max(header_bytes, part.size()), 'a');
  }
  long before = rss_kib(pid);
  std::vector<test::RawClient> strangers;
  int refused = 0;
  for (int i = 0; i < count; ++i) {
    // A small receive buffer: one that never reads is full after a few answers.
    auto stranger = test::RawClient::try_connect(port, never_reading ? 4096 : 0);
    if (!stranger) {
      ++refused;
      continue;
    }
    if (!part.empty())
      (void)::send(stranger->fd(), part.data(), part.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    strangers.push_back(std::move(*stranger));
  }
  if (never_reading)
    send_until_stuck(pid, strangers);
  else
    std::this_thread::sleep_for(std::chrono::seconds(2));
  long with_strangers = rss_kib(pid);

  auto health =
      hold(port,
           "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n",
           2000);
  auto tasks = hold(
      port, "GET /tasks HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n",
      500);
  std::size_t still_open = 0;
  for (auto& stranger : strangers)
    still_open += stranger.closed_by_server() ? 0 : 1;
  if (never_reading)
    std::printf("brindled with strangers that never read (%d connections, pipelined GET /health, "
                "%u CPUs)\n",
                count, std::thread::hardware_concurrency());
  else
    std::printf("brindled with idle strangers (%d connections, %zu header bytes each, %u CPUs)\n",
                count, header_bytes, std::thread::hardware_concurrency());
  std::printf("resident memory before   %8.1f MiB\n", static_cast<double>(before) / 1024.0);
  std::printf("resident memory with     %8.1f MiB\n", static_cast<double>(with_strangers) / 1024.0);
  std::printf("strangers still held     %8zu of %d (%d not connected)\n", still_open, count,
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
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  int connections = 8;
  int per_connection = 2000;
  int idle_strangers = 0;
  int never_reading = 0;
  std::string limits;
  std::size_t header_bytes = 0;
  int soft_file_limit = 0;
  int nginx_rounds = 0;
  std::string program = BRINDLED_PATH;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--connections")
      connections = std::atoi(argv[i + 1]);
    else if (flag == "--requests-per-connection")
      per_connection = std::atoi(argv[i + 1]);
    else if (flag == "--idle-strangers")
      idle_strangers = std::atoi(argv[i + 1]);
    else if (flag == "--never-reading")
      never_reading = std::atoi(argv[i + 1]);
    else if (flag == "--limits")
      limits = argv[i + 1];
    else if (flag == "--header-bytes")
      header_bytes = static_cast<std::size_t>(std::atol(argv[i + 1]));
    else if (flag == "--soft-file-limit")
      soft_file_limit = std::atoi(argv[i + 1]);
    else if (flag == "--brindled")
      program = argv[i + 1];
    else if (flag == "--nginx")
      nginx_rounds = std::atoi(argv[i + 1]);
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
  test::ChildProcess service({.argv = {program},
                              .set_env = {{"XDG_CONFIG_HOME", (root / "config").string()},
                                          {"NO_COLOR", "1"},
                                          {"BRINDLE_LIMITS", limits}},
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
    return run_strangers(pid, port, token, idle_strangers, header_bytes, false);
  if (never_reading > 0)
    return run_strangers(pid, port, token, never_reading, 0, true);
  if (nginx_rounds > 0) {
    int nginx_port = test::free_port();
    auto nginx = start_nginx(root / "nginx", nginx_port);
    const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<double> ours, theirs;
    for (int round = 0; round < nginx_rounds; ++round) {
      auto run_ours = [&] {
        ours.push_back(requests_per_second(load(port, request, connections, per_connection)));
      };
      auto run_theirs = [&] {
        theirs.push_back(
            requests_per_second(load(nginx_port, request, connections, per_connection)));
      };
      if (round % 2 == 0)
        run_ours(), run_theirs();
      else
        run_theirs(), run_ours();
    }
    double b = median_of(ours), n = median_of(theirs);
    std::printf("GET /health, %d keep-alive connections, medians of %d rounds: brindled %.0f "
                "req/s, nginx %.0f req/s, ratio %.2f\n",
                connections, nginx_rounds, b, n, b / n);
    return 0;
  }
  auto measured = [&](const std::string& request, int per) {
    auto before = context_switches(pid);
    auto sample = load(port, request, connections, per);
    sample.context_switches = context_switches(pid) - before;
    return sample;
  };
  auto health = measured("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", per_connection);
  auto tasks = measured("GET /tasks HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                            "\r\n\r\n",
                        per_connection / 4);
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
