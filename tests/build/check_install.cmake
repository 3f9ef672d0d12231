# Installs a build into a fresh prefix and checks what lands where
# (cmake -DBUILD=DIR -DPREFIX=DIR -DMANPAGE=FILE -P check_install.cmake): the program in bin/, runnable,
# and the manual page the build wrote in share/man/man1.
cmake_minimum_required(VERSION 3.21)
foreach(var BUILD PREFIX MANPAGE)
  if(NOT ${var})
    message(FATAL_ERROR "usage: cmake -DBUILD=DIR -DPREFIX=DIR -DMANPAGE=FILE -P check_install.cmake")
  endif()
endforeach()

file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${PREFIX}" RESULT_VARIABLE rc
                OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed")
endif()

file(GLOB_RECURSE installed RELATIVE "${PREFIX}" "${PREFIX}/*")
list(SORT installed)
if(NOT installed STREQUAL "bin/carddump;share/man/man1/carddump.1")
  message(FATAL_ERROR "installed: ${installed}; expected bin/carddump and share/man/man1/carddump.1")
endif()

execute_process(COMMAND "${PREFIX}/bin/carddump" --version OUTPUT_VARIABLE version RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT version MATCHES "^carddump ")
  message(FATAL_ERROR "the installed program does not run: ${rc} ${version}")
endif()

execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${MANPAGE}" "${PREFIX}/share/man/man1/carddump.1"
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the installed manual page is not the one the build wrote")
endif()
file(REMOVE_RECURSE "${PREFIX}")
