# Release artifacts: `cmake --install` puts both programs under a prefix; CPack packs the same
# tree into a zip on Windows (a tarball elsewhere), with the programs stripped.
include(GNUInstallDirs)
install(TARGETS kiv mid_iteration_alarm RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
if(NOT WIN32)
  install(FILES ${CMAKE_BINARY_DIR}/man/kiv.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

set(CPACK_PACKAGE_NAME vyr)
set(CPACK_PACKAGE_VENDOR vyr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "kiv, the vyr agent program, and its scenario executable")
set(CPACK_STRIP_FILES ON)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "vyr-${PROJECT_VERSION}-windows-x86_64")
else()
  set(CPACK_GENERATOR TGZ)
  set(CPACK_PACKAGE_FILE_NAME "vyr-${PROJECT_VERSION}-linux-x86_64")
endif()
include(CPack)

# Installing a build tree puts both programs under the prefix (they must be built first).
add_test(NAME release_install
         COMMAND ${CMAKE_COMMAND} -DBUILD=${CMAKE_BINARY_DIR} -DPREFIX=${CMAKE_BINARY_DIR}/install-check
                 -DSUFFIX=${CMAKE_EXECUTABLE_SUFFIX} -DMANUAL=$<NOT:$<BOOL:${WIN32}>> -P "${CMAKE_CURRENT_LIST_DIR}/check_install.cmake")

# A Windows program that needs a DLL the target machine lacks does not start at all, so the
# programs may import only DLLs that every Windows has (the mingw runtime is linked statically).
if(WIN32)
  find_program(VYR_OBJDUMP NAMES ${CMAKE_OBJDUMP} x86_64-w64-mingw32-objdump objdump)
  if(VYR_OBJDUMP)
    add_test(NAME release_imports
             COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${VYR_OBJDUMP}
                     "-DPROGRAMS=$<TARGET_FILE:kiv>;$<TARGET_FILE:mid_iteration_alarm>"
                     -P "${CMAKE_CURRENT_LIST_DIR}/check_imports.cmake")
  endif()
endif()
