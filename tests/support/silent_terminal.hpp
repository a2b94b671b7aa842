#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace brindle::test {

// Runs `body` in a child of this test that leads a session of its own with a terminal nobody ever
// types on, as a service started from a shell has one, and yields what `body` returned. None of
// the variables that keep git from asking on a terminal, or have another program ask, is set
// there (GIT_TERMINAL_PROMPT, GCM_INTERACTIVE, GIT_ASKPASS, SSH_ASKPASS): whatever is started
// with this process's environment asks on the terminal and waits for good. So a prompt shows as
// no answer: nothing is yielded when `body` has not returned within `limit`, and the child is then
// ended. A child that could not get its terminal yields "no terminal", never what `body` returns.
std::optional<std::string> on_silent_terminal(const std::function<std::string()>& body,
                                              std::chrono::milliseconds limit);

} // namespace brindle::test
