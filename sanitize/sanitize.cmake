# A sanitizer build: BRINDLE_SANITIZE names the sanitizers ("address,undefined" or "thread"), and
# every target is built with them. scripts/test --sanitize makes such a build in a folder of its
# own; the top-level CMakeLists leaves out the desktop, whose WebKitGTK and GTK libraries are not
# built with them and would report their own leaks, and the tests that run no code of ours.

add_compile_options(-fsanitize=${BRINDLE_SANITIZE} -fno-omit-frame-pointer
                    # A report ends the program, so that a test fails on it and none goes unseen.
                    -fno-sanitize-recover=all
                    # After the build type's flags, so these win. Line tables are all a report's
                    # stacks need, and without optimisation the instrumented coroutine code of the
                    # API compiles in less than half the time -O2 -g takes, which CI pays on two
                    # cores; the tests wait on git and sockets far more than they compute.
                    # Assertions stay on: a broken invariant is a finding too.
                    -O0 -g1 -UNDEBUG)
add_link_options(-fsanitize=${BRINDLE_SANITIZE})

# The run-time options every program of the build starts with (sanitizer_options.cpp): compiled in,
# so a test run by hand and the service a test starts behave as under scripts/test. The *SAN_OPTIONS
# variables still override them.
add_library(brindle_sanitizer_options INTERFACE)
set(executable "$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>")
target_sources(brindle_sanitizer_options INTERFACE
               "$<${executable}:${CMAKE_CURRENT_LIST_DIR}/sanitizer_options.cpp>")
target_compile_definitions(brindle_sanitizer_options INTERFACE
  "$<${executable}:BRINDLE_TSAN_SUPPRESSIONS=\"${CMAKE_CURRENT_LIST_DIR}/tsan.supp\">")
link_libraries(brindle_sanitizer_options)
