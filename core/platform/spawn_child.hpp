#pragma once

// The platform layer's own ways to start a child process.

#include "core/platform/process.hpp"

#ifdef _WIN32

#include <string>

namespace brindle::platform {

// The environment block of a child, for CreateProcessW with CREATE_UNICODE_ENVIRONMENT: this
// process's variables less spec.unset_env, with spec.extra_env replacing any of the same name
// (names compared without regard to case, as Windows does).
std::wstring environment_block(const ProcessSpec& spec);

} // namespace brindle::platform

#else

#include <sys/types.h>
#include <unistd.h>
#include <utility>

namespace brindle::platform {

// A pipe's two descriptors (read, write), closed unless taken.
struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd)
      if (f >= 0)
        ::close(f);
  }
  int take(int i) { return std::exchange(fd[i], -1); }
};

// Starts the child with the given descriptors as its standard input (-1: inherited), output and
// error; every other descriptor stays out of it. Signal dispositions and the signal mask go back
// to the defaults in the child: the service ignores SIGPIPE, and a child must not inherit that.
// A bare name not found on PATH is the Io error "program not found". With `own_group` the child
// leads a new process group, so that it can be ended together with everything it starts. Its
// environment is this process's less spec.unset_env, with spec.extra_env replacing any variable
// of the same name.
Result<pid_t> spawn_child(const ProcessSpec& spec, int in, int out, int err,
                          bool own_group = false);

} // namespace brindle::platform

#endif
