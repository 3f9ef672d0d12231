# Checks the include boundaries of a source tree (cmake -DROOT=DIR -P check_includes.cmake):
# - the tool (source/) includes its own headers, the system library's (platform/api/include) and standard
#   headers, never a header of the console (platform/os) or of the host program (platform/host);
# - the system library (platform/api) includes its own headers and, of the console's, only the system
#   calls (os/syscall.h);
# - every standard header the tool includes is included by hzn/stdio_route.h before its renaming macros,
#   so that the tool's include order does not matter.
# Each refusal is printed; any refusal fails the check.
cmake_minimum_required(VERSION 3.20)
if(NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=DIR -P check_includes.cmake")
endif()

set(kSyscallHeader "os/syscall.h")
set(refusals "")

# Every name by which a header of platform/os or platform/host could be included: its path below
# platform/ and each shorter tail of it ("os/media/hfs0.h", "media/hfs0.h", "hfs0.h").
file(GLOB_RECURSE private_headers RELATIVE "${ROOT}/platform" "${ROOT}/platform/os/*.h" "${ROOT}/platform/host/*.h")
set(private_names "")
foreach(header IN LISTS private_headers)
  string(REPLACE "/" ";" parts "${header}")
  list(LENGTH parts count)
  math(EXPR last "${count} - 1")
  foreach(first RANGE 0 ${last})
    list(SUBLIST parts ${first} -1 tail)
    list(JOIN tail "/" name)
    list(APPEND private_names "${name}")
  endforeach()
endforeach()

# The includes of `file` as "QUOTE|NAME" or "ANGLE|NAME".
function(read_includes file out)
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include")
  set(result "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
      list(APPEND result "QUOTE|${CMAKE_MATCH_1}")
    elseif(line MATCHES "^[ \t]*#[ \t]*include[ \t]*<([^>]+)>")
      list(APPEND result "ANGLE|${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# True in `out` when `name` is found in one of the directories `dirs`.
function(found_in name out)
  set(${out} FALSE PARENT_SCOPE)
  foreach(dir IN LISTS ARGN)
    if(EXISTS "${dir}/${name}" AND NOT IS_DIRECTORY "${dir}/${name}")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

function(refuse file text)
  file(RELATIVE_PATH rel "${ROOT}" "${file}")
  set(refusals "${refusals}${rel}: ${text}\n" PARENT_SCOPE)
endfunction()

# The standard headers hzn/stdio_route.h includes before its first renaming macro.
set(route_header "${ROOT}/platform/api/include/hzn/stdio_route.h")
set(routed_standard "")
if(EXISTS "${route_header}")
  file(STRINGS "${route_header}" route_lines)
  foreach(line IN LISTS route_lines)
    if(line MATCHES "^#define ")
      break()
    elseif(line MATCHES "^#include <([^>]+)>")
      list(APPEND routed_standard "${CMAKE_MATCH_1}")
    endif()
  endforeach()
endif()

set(api_include "${ROOT}/platform/api/include")

# The tool.
file(GLOB_RECURSE tool_files "${ROOT}/source/*.cpp" "${ROOT}/source/*.h")
foreach(file IN LISTS tool_files)
  get_filename_component(dir "${file}" DIRECTORY)
  read_includes("${file}" includes)
  foreach(entry IN LISTS includes)
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 kind)
    list(GET entry 1 name)
    found_in("${name}" own "${dir}" "${ROOT}/source" "${api_include}")
    if(own)
      continue()
    endif()
    if(name IN_LIST private_names)
      refuse("${file}" "includes ${name}, a header of the console or the host program; the tool sees only the system library (platform/api/include)")
    elseif(kind STREQUAL "QUOTE")
      refuse("${file}" "includes \"${name}\", which is neither the tool's own header nor the system library's")
    elseif(NOT name IN_LIST routed_standard)
      refuse("${file}" "includes <${name}>, which hzn/stdio_route.h does not include before its renaming macros; add it there")
    endif()
  endforeach()
endforeach()

# The system library.
file(GLOB_RECURSE api_files "${ROOT}/platform/api/*.cpp" "${ROOT}/platform/api/*.h")
foreach(file IN LISTS api_files)
  get_filename_component(dir "${file}" DIRECTORY)
  read_includes("${file}" includes)
  foreach(entry IN LISTS includes)
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 kind)
    list(GET entry 1 name)
    if(name STREQUAL kSyscallHeader)
      continue()
    endif()
    found_in("${name}" own "${dir}" "${ROOT}/platform/api/src" "${api_include}")
    if(own)
      continue()
    endif()
    if(name IN_LIST private_names)
      refuse("${file}" "includes ${name}; of the console's headers the system library includes only ${kSyscallHeader}")
    elseif(kind STREQUAL "QUOTE")
      refuse("${file}" "includes \"${name}\", which is not a header of the system library")
    endif()
  endforeach()
endforeach()

if(refusals)
  message(NOTICE "${refusals}")
  message(FATAL_ERROR "include boundaries crossed")
endif()
