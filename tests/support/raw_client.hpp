#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// A client of an HTTP server on 127.0.0.1 on a plain socket, so that a test or a benchmark can do
// what no polite client library does: send half a request, pipeline, never read, or leave without
// a word. What it sends goes out byte for byte as given.
namespace brindle::test {

class RawClient {
public:
  // Connects to 127.0.0.1:port; throws when nothing accepts there. A `receive_buffer` other than
  // 0 sets the socket's receive buffer before it connects: a small one fills soon when the client
  // does not read.
  explicit RawClient(int port, int receive_buffer = 0);
  // None when nothing accepts there.
  static std::optional<RawClient> try_connect(int port, int receive_buffer = 0);
  ~RawClient();
  RawClient(RawClient&& other) noexcept;
  RawClient& operator=(RawClient&& other) noexcept;
  RawClient(const RawClient&) = delete;

  int fd() const { return fd_; }
  bool send(std::string_view data);
  // Sends as many more copies of `request` as the socket takes now, without waiting; the copies
  // stay back to back across calls, as pipelined requests. The bytes sent (0 when the socket took
  // none); none when the connection has failed.
  std::optional<std::size_t> send_repeated(std::string_view request);
  void stop_sending();
  void close();

  // Everything the server sends until it closes the connection; none when it is still open
  // after `limit`.
  std::optional<std::string> read_to_end(std::chrono::milliseconds limit);
  // An answer's status line and header fields, up to the empty line.
  std::string read_head(std::chrono::milliseconds limit);
  // Whether the server has closed the connection (or reset it), looking without waiting: what a
  // browser checks before it sends a request on a connection it kept open.
  bool closed_by_server();

  // One answer, read to the end of its Content-Length body; interim 1xx answers are skipped.
  struct Answer {
    enum class End { Whole, Closed, Reset, TimedOut };
    End end = End::TimedOut;
    int status = 0;       // of a whole answer
    std::string received; // what arrived of this answer (its bytes, whole or not)
  };
  Answer read_answer(std::chrono::milliseconds limit);

private:
  struct Connected {};
  RawClient(Connected, int fd) : fd_(fd) {}

  int fd_ = -1;
  std::string pending_;  // read past the end of the last answer: the next one's start
  std::string repeated_; // copies of send_repeated's request, sent from repeated_at_ on
  std::size_t repeated_at_ = 0;
};

} // namespace brindle::test
