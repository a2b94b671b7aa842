// Linked into every program of a sanitizer build (sanitize.cmake); the sanitizer run-times ask for
// these before main.

extern "C" {

// A report aborts (a service's abort shows in the test that started it, through its captured
// standard error), and the order of static initialisation across files is checked too.
const char* __asan_default_options() {
  return "abort_on_error=1:halt_on_error=1:check_initialization_order=1:strict_init_order=1:"
         "detect_leaks=1";
}

const char* __ubsan_default_options() {
  return "abort_on_error=1:halt_on_error=1:print_stacktrace=1";
}

// Without halt_on_error a race is only printed and a service that a test ends with SIGKILL never
// turns it into a failing exit status.
const char* __tsan_default_options() {
  return "abort_on_error=1:halt_on_error=1:second_deadlock_stack=1:"
         "suppressions='" BRINDLE_TSAN_SUPPRESSIONS "'";
}
}
