#pragma once

// The program brindled: start-up in its fixed order, then serving until the process is ended.
namespace brindle::daemon {

// Runs the service and yields the process's exit status: 1 after a start-up error (reported on
// standard error), 101 after a fatal internal failure. Serving never returns.
int service_main();

} // namespace brindle::daemon
