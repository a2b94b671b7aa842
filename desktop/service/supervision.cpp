#include "desktop/service/supervision.hpp"

#include "core/platform/end_processes.hpp"
#include "core/platform/executable_path.hpp"
#include "desktop/service/service_relay.hpp"

#include <thread>

namespace brindle::desktop {

using namespace std::chrono_literals;

void kill_service() {
  platform::end_processes_named("brindled", 5s);
}

void start_service(ServiceChildState& state, const std::vector<std::string>& own_environment,
                   const std::function<void(std::string_view line)>& diag) {
  auto exe = platform::current_executable_path();
  if (!exe) {
    diag("brindled sidecar not found: " + exe.error().display());
    return;
  }
#ifdef _WIN32
  const auto program = exe->parent_path() / "brindled.exe";
#else
  const auto program = exe->parent_path() / "brindled";
#endif
  auto child = platform::spawn_piped(program, own_environment);
  if (!child) {
    diag("failed to spawn brindled: " + child.error().display());
    return;
  }
  std::thread([events = child->events, diag] { relay_service_output(*events, diag); }).detach();
  std::lock_guard lock(state.mutex);
  state.child = std::move(child->handle);
}

void stop_service(ServiceChildState& state) {
  // Our child is one of them: asked to stop like the rest, so that it ends its own children.
  kill_service();
  std::lock_guard lock(state.mutex);
  if (auto child = std::move(state.child))
    (void)child->kill(); // only if it outlived the bound
}

} // namespace brindle::desktop
