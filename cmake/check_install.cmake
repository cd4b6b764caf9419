# cmake -DBUILD=<build tree> -DPREFIX=<empty folder> -DSUFFIX=<.exe or empty> -P check_install.cmake
# Installs the build tree under the prefix and fails unless both programs land in its bin folder.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${PREFIX}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install ${BUILD} failed")
endif()
foreach(program kiv mid_iteration_alarm)
  if(NOT EXISTS "${PREFIX}/bin/${program}${SUFFIX}")
    message(FATAL_ERROR "${PREFIX}/bin/${program}${SUFFIX} was not installed")
  endif()
endforeach()
file(REMOVE_RECURSE "${PREFIX}")
