# The NATS C client of the fleet bridge, compiled from its pinned release sources (scripts/setup.sh
# unpacks them under build/deps) into a static library that kiv links. The same client on both
# platforms, and no shared library for kiv to load: kiv is a static program on Linux, and Debian's
# older client overran its own fetch buffer. Its CMakeLists is not used: it gives every WIN32 build
# MSVC's flags (/W4, /wd...), which mingw's gcc refuses. Sets VYR_NATS_FOUND; without the sources
# the Windows build goes on without the bridge, and the Linux build stops.
set(VYR_NATS_C_DIR "${CMAKE_SOURCE_DIR}/build/deps/nats.c-3.9.3" CACHE PATH "the NATS C client's release sources")
option(VYR_NATS_REQUIRED "stop when the NATS client's sources are missing (a release carries the bridge)" OFF)
set(VYR_NATS_FOUND OFF)
if(NOT EXISTS "${VYR_NATS_C_DIR}/src/nats.h" OR NOT EXISTS "${VYR_NATS_C_DIR}/src/version.h")
  if(VYR_NATS_REQUIRED OR NOT WIN32)
    message(FATAL_ERROR "the NATS C client is missing in ${VYR_NATS_C_DIR}; run scripts/setup.sh")
  endif()
  message(STATUS "the NATS C client is missing in ${VYR_NATS_C_DIR} (scripts/setup.sh fetches it): kiv bridge will say this build has no fleet support")
  return()
endif()
set(VYR_NATS_FOUND ON)

# The core, the platform layer (threads, locks, sockets) and the default event loop. Left out: the
# service framework (micro*), which the bridge does not use, the streaming client (stan/, which
# needs protobuf-c) and the libuv/libevent adapters. version.h ships generated in the release.
set(_nats_src "${VYR_NATS_C_DIR}/src")
if(WIN32)
  set(_nats_platform win)
else()
  set(_nats_platform unix)
endif()
file(GLOB _nats_sources "${_nats_src}/*.c" "${_nats_src}/${_nats_platform}/*.c" "${_nats_src}/glib/*.c")
list(FILTER _nats_sources EXCLUDE REGEX "/micro[^/]*\\.c$")
add_library(vyr_nats_client STATIC ${_nats_sources})
target_include_directories(vyr_nats_client PRIVATE "${_nats_src}" "${_nats_src}/include" "${_nats_src}/glib")
target_compile_definitions(vyr_nats_client PRIVATE _REENTRANT NATS_STATIC)
# Third-party code: its warnings are not ours to fix, and must not stop the build. The sanitizer
# builds check our code, not the client's.
target_compile_options(vyr_nats_client PRIVATE -std=gnu99 -w -fno-sanitize=all)
if(WIN32)
  # No TLS on Windows: the client's TLS needs OpenSSL, which has no mingw build here.
  target_compile_definitions(vyr_nats_client PRIVATE _WIN32 _WIN32_WINNT=0x0601)
  target_link_libraries(vyr_nats_client PUBLIC ws2_32)
else()
  # TLS through OpenSSL, with the host name checked against the server's certificate, as the
  # client's own build does by default; OpenSSL's static libraries, so kiv stays one static program.
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  find_package(OpenSSL REQUIRED)
  find_package(Threads REQUIRED)
  target_compile_definitions(vyr_nats_client PRIVATE LINUX _GNU_SOURCE NATS_HAS_TLS NATS_USE_OPENSSL_1_1
                             NATS_FORCE_HOST_VERIFICATION)
  target_link_libraries(vyr_nats_client PUBLIC OpenSSL::SSL OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS})
endif()

# The public headers as the bridge includes them (<nats/nats.h>): the release keeps them in src/.
set(_nats_headers "${CMAKE_BINARY_DIR}/nats_include")
file(MAKE_DIRECTORY "${_nats_headers}/nats")
foreach(_header nats.h status.h version.h)
  configure_file("${_nats_src}/${_header}" "${_nats_headers}/nats/${_header}" COPYONLY)
endforeach()
add_library(vyr_nats_headers INTERFACE)
target_include_directories(vyr_nats_headers SYSTEM INTERFACE "${_nats_headers}")
add_library(vyr_nats INTERFACE)
target_link_libraries(vyr_nats INTERFACE vyr_nats_headers vyr_nats_client)
