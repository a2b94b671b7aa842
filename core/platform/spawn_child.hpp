#pragma once

// POSIX only (included by the *_posix files): the one way the platform layer starts a child
// process.

#include "core/platform/process.hpp"

#include <sys/types.h>

namespace brindle::platform {

// Starts the child with the given descriptors as its standard input (-1: inherited), output and
// error; every other descriptor stays out of it. Signal dispositions and the signal mask go back
// to the defaults in the child: the service ignores SIGPIPE, and a child must not inherit that.
// A bare name not found on PATH is the Io error "program not found". With `own_group` the child
// leads a new process group, so that it can be ended together with everything it starts.
Result<pid_t> spawn_child(const ProcessSpec& spec, int in, int out, int err,
                          bool own_group = false);

} // namespace brindle::platform
