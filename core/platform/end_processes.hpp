#pragma once

#include <chrono>
#include <string_view>

namespace brindle::platform {

// Ends every process of the current user whose program is named `program` (without ".exe"), this
// process excepted, and waits until each is gone or a zombie, at most `bound`. Each is asked to
// stop first and forced after half the bound.
// Failures are not reported: whatever cannot be ended is left alone.
// Linux: a /proc scan by process name and real user id, SIGTERM then SIGKILL; Windows: taskkill
// /F /IM program.exe.
void end_processes_named(std::string_view program, std::chrono::milliseconds bound);

} // namespace brindle::platform
