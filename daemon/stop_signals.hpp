#pragma once

#include <functional>
#include <string>

// SIGTERM, SIGINT, SIGHUP and SIGQUIT stop the service in order rather than where it stands: a
// thread of ours takes them, so the children the service started can be ended and the log written
// out first.
namespace brindle::daemon {

// Blocks the stop signals in the calling thread, and so in every thread it starts afterwards; call
// it before the first thread is made. One that arrives before watch_stop_signals waits for it.
void block_stop_signals();

// Starts a thread that waits for any of them and calls `stop` with it. `stop` is expected to end
// the process, by die_by_signal for one.
void watch_stop_signals(std::function<void(int signal)> stop);

// Ends the process by `signal` with its default action, as if nobody had taken it, so that
// whoever waits for the service sees how it ended.
[[noreturn]] void die_by_signal(int signal);

// "SIGTERM", "SIGINT", "SIGHUP", "SIGQUIT".
std::string signal_name(int signal);

} // namespace brindle::daemon
