# Third-party libraries: installed on the machine (scripts/setup.sh), never copied into the tree.

# SQLite's amalgamation, fetched by scripts/setup.sh into the build deps folder: the same pinned
# release on both platforms, built for how this system uses it. Every operation opens a connection
# of its own and most processes live for one command, so nothing is set up per connection that a
# lookup of one row does not use: no extensions to register (a distribution's build registers full
# text search, R-trees and more at every open), no bulk page-cache or lookaside allocation written
# through at open, no memory statistics kept under a mutex. Measured on a local kiv send: 130 page
# faults and 3.7 ms of CPU with Debian's static library, 87 and 1.7 ms with this build.
set(VYR_SQLITE_DIR "${CMAKE_SOURCE_DIR}/build/deps/sqlite3" CACHE PATH "folder holding sqlite3.c and sqlite3.h")
if(NOT EXISTS "${VYR_SQLITE_DIR}/sqlite3.c")
  message(FATAL_ERROR "SQLite amalgamation missing in ${VYR_SQLITE_DIR}; run scripts/setup.sh")
endif()
add_library(vyr_sqlite3 STATIC "${VYR_SQLITE_DIR}/sqlite3.c")
target_include_directories(vyr_sqlite3 SYSTEM PUBLIC "${VYR_SQLITE_DIR}")
target_compile_definitions(vyr_sqlite3 PRIVATE SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION
                           SQLITE_DEFAULT_MEMSTATUS=0 SQLITE_DEFAULT_PCACHE_INITSZ=0 SQLITE_DEFAULT_LOOKASIDE=0,0
                           SQLITE_OMIT_DEPRECATED SQLITE_OMIT_SHARED_CACHE SQLITE_USE_ALLOCA SQLITE_MAX_EXPR_DEPTH=0
                           SQLITE_OMIT_JSON SQLITE_DQS=0 SQLITE_OMIT_DECLTYPE SQLITE_OMIT_PROGRESS_CALLBACK
                           SQLITE_LIKE_DOESNT_MATCH_BLOBS)
# Line tables only: enough for a backtrace through SQLite, and its largest compile gets cheaper.
# The options SQLite recommends for a program that needs none of what they leave out (JSON
# functions, double-quoted strings, declared types, progress callbacks) make it smaller too.
# Optimised for size: every kiv command is a new process that runs a few statements, and the first
# touch of each code page is a page fault (about 25 us on a virtual machine); fewer pages made a
# send's registry read about 0.25 ms shorter.
# Third-party code: the sanitizer builds check ours, not SQLite's.
target_compile_options(vyr_sqlite3 PRIVATE -w -Os -g1 -fno-sanitize=all -ffunction-sections -fdata-sections)
if(NOT WIN32)
  find_package(Threads REQUIRED)
  target_link_libraries(vyr_sqlite3 PUBLIC Threads::Threads m)
endif()
add_library(SQLite::SQLite3 ALIAS vyr_sqlite3)

if(WIN32)
  # The header-only libraries are Debian's; expose only their own folders to the cross compiler,
  # never the whole of /usr/include.
  set(_xinclude "${CMAKE_BINARY_DIR}/xinclude")
  file(MAKE_DIRECTORY "${_xinclude}")
  foreach(_dir nlohmann CLI)
    if(NOT EXISTS "${_xinclude}/${_dir}")
      file(CREATE_LINK "/usr/include/${_dir}" "${_xinclude}/${_dir}" SYMBOLIC)
    endif()
  endforeach()
  add_library(vyr_json INTERFACE)
  target_include_directories(vyr_json SYSTEM INTERFACE "${_xinclude}")
  add_library(nlohmann_json::nlohmann_json ALIAS vyr_json)
  add_library(CLI11::CLI11 ALIAS vyr_json)

  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
  vyr_lean_debug_info(gtest)
  vyr_lean_debug_info(gtest_main)
else()
  find_package(nlohmann_json 3.10 REQUIRED)
  find_package(CLI11 REQUIRED)
  find_package(GTest REQUIRED)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/nats_client.cmake)
