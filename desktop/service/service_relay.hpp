#pragma once

#include "core/platform/piped_child.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace brindle::desktop {

// The standard-error line for one piece of the service's output: "[brindled] " and the piece as
// UTF-8 (invalid sequences become U+FFFD) without the white space at its end.
std::string relay_line(std::string_view piece);

// Writes a relay line for every output piece of the service until its channel closes; error
// texts and the service's end write nothing.
void relay_service_output(platform::ChildEvents& events,
                          const std::function<void(std::string_view line)>& write_line);

} // namespace brindle::desktop
