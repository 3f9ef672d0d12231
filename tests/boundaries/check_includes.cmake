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
file(GLOB_RECURSE private_headers RELATIVE "${ROOT}/platform"
     "${ROOT}/platform/os/*.h" "${ROOT}/platform/host/*.h")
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

# The includes in FILES that are not the layer's own, each as "FILE|QUOTE|NAME" or "FILE|ANGLE|NAME". A
# header is the layer's own when it lies beside the including file or in one of the OWN directories, or
# when it is named in ALLOW.
function(foreign_includes out)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "FILES;OWN;ALLOW")
  set(result "")
  foreach(file IN LISTS arg_FILES)
    get_filename_component(dir "${file}" DIRECTORY)
    file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include")
    foreach(line IN LISTS lines)
      if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
        set(kind QUOTE)
      elseif(line MATCHES "^[ \t]*#[ \t]*include[ \t]*<([^>]+)>")
        set(kind ANGLE)
      else()
        continue()
      endif()
      set(name "${CMAKE_MATCH_1}")
      if(name IN_LIST arg_ALLOW)
        continue()
      endif()
      set(own FALSE)
      foreach(own_dir IN ITEMS "${dir}" ${arg_OWN})
        if(EXISTS "${own_dir}/${name}" AND NOT IS_DIRECTORY "${own_dir}/${name}")
          set(own TRUE)
        endif()
      endforeach()
      if(NOT own)
        list(APPEND result "${file}|${kind}|${name}")
      endif()
    endforeach()
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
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
foreign_includes(tool_includes FILES ${tool_files} OWN "${ROOT}/source" "${api_include}")
foreach(entry IN LISTS tool_includes)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 file)
  list(GET entry 1 kind)
  list(GET entry 2 name)
  if(name IN_LIST private_names)
    refuse("${file}" "includes ${name}, a header of the console or the host program; \
the tool sees only the system library (platform/api/include)")
  elseif(kind STREQUAL "QUOTE")
    refuse("${file}" "includes \"${name}\", \
which is neither the tool's own header nor the system library's")
  elseif(NOT name IN_LIST routed_standard)
    refuse("${file}" "includes <${name}>, \
which hzn/stdio_route.h does not include before its renaming macros; add it there")
  endif()
endforeach()

# The system library.
file(GLOB_RECURSE api_files "${ROOT}/platform/api/*.cpp" "${ROOT}/platform/api/*.h")
foreign_includes(api_includes FILES ${api_files} OWN "${ROOT}/platform/api/src" "${api_include}"
                 ALLOW "${kSyscallHeader}")
foreach(entry IN LISTS api_includes)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 file)
  list(GET entry 1 kind)
  list(GET entry 2 name)
  if(name IN_LIST private_names)
    refuse("${file}" "includes ${name}; \
of the console's headers the system library includes only ${kSyscallHeader}")
  elseif(kind STREQUAL "QUOTE")
    refuse("${file}" "includes \"${name}\", which is not a header of the system library")
  endif()
endforeach()

if(refusals)
  message(NOTICE "${refusals}")
  message(FATAL_ERROR "include boundaries crossed")
endif()
