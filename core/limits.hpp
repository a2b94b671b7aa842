#pragma once

#include "core/result.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brindle {

// How long the service waits on the outside world and on its local clients, and how much it lets
// them make it hold. Every wait that depends on a peer is bounded by one of these; the defaults
// suit a user on a slow link to the server. Tests shorten them through BRINDLE_LIMITS rather than
// sleeping through the real ones.
struct Limits {
  using Millis = std::chrono::milliseconds;

  // Calls to Gitea: establishing the connection, and the longest silence while it is in use. The
  // silence limit also goes to git and git-lfs for their own connections to the server.
  Millis server_connect{std::chrono::seconds(10)};
  Millis server_stall{std::chrono::seconds(30)};
  // git and git-lfs children that talk to the server: the longest they may go without progress.
  Millis child_stall{std::chrono::seconds(60)};
  // A git-lfs lock, unlock or lock listing moves a few kilobytes: past this it has failed, however
  // busy it looks.
  Millis lock_command{std::chrono::minutes(2)};

  // The local API: a request's header, then its body, must arrive within these; a keep-alive
  // connection with no request under way is closed after the idle limit.
  Millis request_header{std::chrono::seconds(30)};
  Millis request_body{std::chrono::seconds(30)};
  Millis keep_alive_idle{std::chrono::seconds(60)};
  // An answer must be taken by its client within this, or its connection is closed: a client
  // that never reads would otherwise hold its place for good.
  Millis answer_write{std::chrono::seconds(30)};
  // Connections held open at once; past it the one that has waited longest for a request header,
  // or for its client to take an answer, makes room.
  std::size_t max_connections = 2048;

  // The sign-in's callback listener: how long one browser connection may take to send its request.
  Millis callback_read{std::chrono::seconds(10)};

  // brindled.log is moved to brindled.log.1 once it has grown past this.
  std::uint64_t log_rotate_bytes = 10 * 1024 * 1024;
};

// The limits with the overrides in `value`, the text of BRINDLE_LIMITS: comma-separated
// "name=number" items where the name is a field above with its unit, e.g.
// "server_stall_ms=500,max_connections=20,log_rotate_bytes=4096". Null or empty: the defaults.
// An unknown name, a value that is not a positive whole number, or one past the limit's sane
// range (a day for times, a million connections, 4 GiB for the log) is a Config error: a value
// that large is a typo, and the waits it would give overflow the clocks they are added to.
Result<Limits> limits_from_env(const char* value);

// A limit as errors name it: "30 s", "1.5 s".
std::string seconds_text(Limits::Millis limit);

} // namespace brindle
