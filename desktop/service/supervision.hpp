#pragma once

#include "core/platform/piped_child.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// The service the desktop runs: the `brindled` beside this program, started as our child at every
// start after any other service of this user has been ended.
namespace brindle::desktop {

// The handle of the service child, empty when it could not be started or once it was stopped.
struct ServiceChildState {
  std::mutex mutex;
  std::unique_ptr<platform::ChildHandle> child;
};

// Ends every service process of this user, asking each to stop first so that it ends its own
// children, and waits (bounded) until they are gone.
void kill_service();

// Starts the service beside this program into `state`, without the variables named in
// `own_environment`; each piece of its output is relayed to `diag` as one line, as is a failure
// to start it.
void start_service(ServiceChildState& state, const std::vector<std::string>& own_environment,
                   const std::function<void(std::string_view line)>& diag);

// Ends every service of this user, our child among them.
void stop_service(ServiceChildState& state);

} // namespace brindle::desktop
