# Compile settings of the programs that only the tests and benchmarks run; the shipped programs
# (kiv, mid_iteration_alarm) and the libraries they are made of keep the build type's.

# Line tables (-g1) are all that a sanitizer report or a debugger's backtrace needs; full debug
# information made a test object three times larger and its compile a quarter slower. The Windows
# programs are linked without any: nothing reads it under Wine, and each static program carried
# its own copy of the core library's.
function(vyr_lean_debug_info target)
  if(CMAKE_BUILD_TYPE MATCHES "^(Debug|RelWithDebInfo)$")
    target_compile_options(${target} PRIVATE -g1)
  endif()
  get_target_property(type ${target} TYPE)
  if(WIN32 AND type STREQUAL "EXECUTABLE")
    target_link_options(${target} PRIVATE -Wl,--strip-debug)
  endif()
endfunction()

# Test code itself is assertions and set-up around calls into the optimised core library: at -O1
# a test object compiles in 60% of the time that -O2 takes (and no slower than at -O0).
function(vyr_test_program target)
  vyr_lean_debug_info(${target})
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    target_compile_options(${target} PRIVATE -O1)
  endif()
endfunction()
