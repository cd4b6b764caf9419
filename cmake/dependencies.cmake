# Third-party libraries: installed on the machine (scripts/setup.sh), never copied into the tree.
if(WIN32)
  # SQLite's amalgamation, fetched by scripts/setup.sh into the build deps folder.
  set(VYR_SQLITE_DIR "${CMAKE_SOURCE_DIR}/build/deps/sqlite3" CACHE PATH "folder holding sqlite3.c and sqlite3.h")
  if(NOT EXISTS "${VYR_SQLITE_DIR}/sqlite3.c")
    message(FATAL_ERROR "SQLite amalgamation missing in ${VYR_SQLITE_DIR}; run scripts/setup.sh")
  endif()
  add_library(vyr_sqlite3 STATIC "${VYR_SQLITE_DIR}/sqlite3.c")
  target_include_directories(vyr_sqlite3 SYSTEM PUBLIC "${VYR_SQLITE_DIR}")
  target_compile_definitions(vyr_sqlite3 PRIVATE SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION)
  # Line tables only: enough for a backtrace through SQLite, and its largest compile gets cheaper.
  target_compile_options(vyr_sqlite3 PRIVATE -w -O2 -g1)
  add_library(SQLite::SQLite3 ALIAS vyr_sqlite3)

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

  include(${CMAKE_CURRENT_LIST_DIR}/nats_windows.cmake)

  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
  vyr_lean_debug_info(gtest)
  vyr_lean_debug_info(gtest_main)
else()
  find_package(SQLite3 REQUIRED)
  # Debian's static SQLite where it is installed: a shared library is one more object for the loader
  # to map and relocate at every start of every kiv command.
  find_library(VYR_SQLITE_STATIC NAMES libsqlite3.a)
  if(VYR_SQLITE_STATIC)
    set_target_properties(SQLite::SQLite3 PROPERTIES IMPORTED_LOCATION "${VYR_SQLITE_STATIC}"
                          INTERFACE_LINK_LIBRARIES "m;${CMAKE_DL_LIBS}")
  endif()
  find_package(nlohmann_json 3.10 REQUIRED)
  find_package(CLI11 REQUIRED)
  find_package(GTest REQUIRED)
  # The NATS client (Debian's libnats-dev) for the fleet bridge. Found by hand: the package's CMake
  # file also names a static library that Debian does not ship.
  find_path(VYR_NATS_INCLUDE nats/nats.h)
  find_library(VYR_NATS_LIBRARY nats)
  if(NOT VYR_NATS_INCLUDE OR NOT VYR_NATS_LIBRARY)
    message(FATAL_ERROR "the NATS C client (libnats-dev) is missing; run scripts/setup.sh")
  endif()
  add_library(vyr_nats_headers INTERFACE)
  target_include_directories(vyr_nats_headers SYSTEM INTERFACE "${VYR_NATS_INCLUDE}")
  # Linked by the tests and benchmarks that talk to the server directly; kiv loads it at run time.
  add_library(vyr_nats INTERFACE)
  target_link_libraries(vyr_nats INTERFACE vyr_nats_headers "${VYR_NATS_LIBRARY}")
  set(VYR_NATS_FOUND ON)
endif()
