/*
 * Talks to a loopback server over a bare socket, waiting with poll so that reads end at a
 * deadline. Bytes that read_answer receives beyond one answer go into pending_, where the next
 * read_answer or read_to_end starts; read_head and closed_by_server look at the socket alone.
 * send_repeated keeps its own buffer and offset, so a request cut short by a full socket is
 * continued by the next call.
 */
#include "tests/support/raw_client.hpp"

#include "core/util/text.hpp"
#include "tests/support/loopback.hpp"

#include <boost/beast/core/string.hpp>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace brindle::test {

namespace {

using Clock = std::chrono::steady_clock;

// Waits until `fd` can be read or `deadline` passes.
bool readable_by(int fd, Clock::time_point deadline) {
  // The cast drops fractions, so less than one millisecond left counts as passed. A hangup or
  // error also makes poll return at once, and the recv that follows tells which it was.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  pollfd p{fd, POLLIN, 0};
  return left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) > 0;
}

// The Content-Length of an answer's head; 0 without one.
std::size_t content_length(std::string_view head) {
  // Starting with the line break ties the name to the beginning of a field line.
  constexpr std::string_view name = "\r\ncontent-length:";
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;
       at = head.find("\r\n", at + 2)) {
    if (!boost::beast::iequals(head.substr(at, name.size()), name))
      continue;
    // For "\r\nContent-Length: 12\r\n" at is 0, the name takes 17 characters and the next break is
    // at 20, which leaves the 3 characters " 12" to trim.
    auto value =
        trim_blanks(head.substr(at + name.size(), head.find("\r\n", at + 2) - at - name.size()));
    return parse_decimal<std::size_t>(value).value_or(0);
  }
  return 0;
}

} // namespace

RawClient::RawClient(int port, int receive_buffer) : fd_(connect_loopback(port, receive_buffer)) {}

std::optional<RawClient> RawClient::try_connect(int port, int receive_buffer) {
  int fd = try_connect_loopback(port, receive_buffer);
  if (fd < 0)
    return std::nullopt;
  // The tag selects the constructor that takes over an open descriptor; a bare int would be taken
  // for a port.
  return RawClient(Connected{}, fd);
}

RawClient::~RawClient() {
  close();
}

// The source is left with -1, so its destructor does not close the socket that moved here.
RawClient::RawClient(RawClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), pending_(std::move(other.pending_)),
      repeated_(std::move(other.repeated_)), repeated_at_(other.repeated_at_) {}

RawClient& RawClient::operator=(RawClient&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    pending_ = std::move(other.pending_);
    repeated_ = std::move(other.repeated_);
    repeated_at_ = other.repeated_at_;
  }
  return *this;
}

// True only when one call took all the data. MSG_NOSIGNAL turns a write to a closed connection
// into an error instead of a SIGPIPE that would end the test.
bool RawClient::send(std::string_view data) {
  return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == ssize_t(data.size());
}

std::optional<std::size_t> RawClient::send_repeated(std::string_view request) {
  // The buffer is kept while it fits the same request, and with it the offset. The request must
  // not be empty, as its size is the divisor.
  if (!repeated_.starts_with(request) || repeated_.size() % request.size() != 0) {
    repeated_.clear();
    // Only whole copies are added, so wrapping to the start stays on a request boundary: 100 bytes
    // give 328 copies, 32800 bytes.
    while (repeated_.size() < 32 * 1024)
      repeated_ += request;
    repeated_at_ = 0;
  }
  auto n = ::send(fd_, repeated_.data() + repeated_at_, repeated_.size() - repeated_at_,
                  MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0)
    return errno == EAGAIN || errno == EWOULDBLOCK ? std::optional<std::size_t>(0) : std::nullopt;
  repeated_at_ = (repeated_at_ + static_cast<std::size_t>(n)) % repeated_.size();
  return static_cast<std::size_t>(n);
}

void RawClient::stop_sending() {
  ::shutdown(fd_, SHUT_WR);
}

void RawClient::close() {
  if (fd_ >= 0)
    ::close(std::exchange(fd_, -1));
  pending_.clear();
}

std::optional<std::string> RawClient::read_to_end(std::chrono::milliseconds limit) {
  std::string received = std::exchange(pending_, {});
  auto deadline = Clock::now() + limit;
  for (;;) {
    // The deadline spans the whole read, so a server that keeps trickling bytes cannot extend it.
    if (!readable_by(fd_, deadline))
      return std::nullopt;
    char buffer[4096];
    auto n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0)
      return received;
    received.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string RawClient::read_head(std::chrono::milliseconds limit) {
  std::string head;
  auto deadline = Clock::now() + limit;
  // Reading single bytes leaves the body in the socket. A timeout or close returns the part of the
  // head that came.
  while (head.find("\r\n\r\n") == std::string::npos) {
    char byte;
    if (!readable_by(fd_, deadline) || ::recv(fd_, &byte, 1, 0) != 1)
      break;
    head += byte;
  }
  return head;
}

bool RawClient::closed_by_server() {
  // Told by the close itself, also when answers not read yet are still ahead of it.
  pollfd p{fd_, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

RawClient::Answer RawClient::read_answer(std::chrono::milliseconds limit) {
  Answer answer;
  std::string& received = answer.received;
  received = std::exchange(pending_, {});
  auto deadline = Clock::now() + limit;
  std::size_t needed = std::string::npos;
  // Until the head is complete, needed is npos; then it is the answer's full length, head and
  // body.
  while (needed == std::string::npos || received.size() < needed) {
    if (needed == std::string::npos) {
      if (auto end = received.find("\r\n\r\n"); end != std::string::npos) {
        // The final answer may already follow in the buffer, so the search restarts before
        // anything more is received.
        if (received.starts_with("HTTP/1.1 1")) {
          received.erase(0, end + 4);
          continue;
        }
        // The cut at end + 2 keeps the last field's line break, which content_length needs to find
        // where the value stops. With end at 36 and a body of 12, needed is 52.
        needed = end + 4 + content_length(std::string_view(received).substr(0, end + 2));
        continue;
      }
    }
    if (!readable_by(fd_, deadline))
      return answer;
    char buffer[64 * 1024];
    auto n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      answer.end = n == 0 ? Answer::End::Closed : Answer::End::Reset;
      return answer;
    }
    received.append(buffer, static_cast<std::size_t>(n));
  }
  // The surplus must be saved before resize cuts it off: of 60 bytes with 52 needed, 8 start the
  // next answer.
  pending_ = received.substr(needed);
  received.resize(needed);
  answer.end = Answer::End::Whole;
  // In "HTTP/1.1 200" the code begins at index 9.
  answer.status = static_cast<int>(
      parse_decimal<unsigned>(std::string_view(received).substr(9, 3)).value_or(0));
  return answer;
}

} // namespace brindle::test
