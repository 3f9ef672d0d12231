# Checks the include boundaries of a source tree (cmake -DROOT=DIR [-DDEVICES=a.h,b.h] -P check_includes.cmake):
# - the tool (source/) includes its own headers, the system library's (platform/api/include) and standard
#   headers, never a header of the console (platform/os) or of the host program (platform/host);
# - the system library (platform/api) includes its own headers and, of the console's, only the system
#   calls (os/syscall.h);
# - every standard header the tool includes is included by hzn/stdio_route.h before its renaming macros,
#   so that the tool's include order does not matter;
# - the console (platform/os) includes nothing of the host program, and its card models (platform/os/media)
#   of the console's headers only the device interfaces (DEVICES, in platform/os);
# - the card format (platform/format) and host file access (platform/hostfiles) include nothing of the
#   console, its API (platform/api) or the host program, host file access nothing of the card format either;
# - the image commands (platform/images) include nothing of the console, its API or the host program: of
#   the platform they see the card format, host file access and the command line (platform/cli);
# - the command line (platform/cli) includes nothing of the console, its API, the host program or the image
#   commands;
# - no one outside the system library includes its private headers (platform/api/src), and only tests and
#   fuzz targets its internals (platform/api/internal), by whatever name or relative path.
# Each refusal is printed; any refusal fails the check.
cmake_minimum_required(VERSION 3.21)
if(NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=DIR [-DDEVICES=a.h,b.h] -P check_includes.cmake")
endif()
string(REPLACE "," ";" devices "${DEVICES}")

set(kSyscallHeader "os/syscall.h")
set(refusals "")

# Every name by which a header of platform/os or platform/host could be included: its path below
# platform/ and each shorter tail of it ("os/media/card_model.h", "media/card_model.h", "card_model.h").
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
                 "${ROOT}/platform/api/internal"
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

# Where an include leads: the header it names beside the including file, else under one of the tree's
# include roots; "" for a header outside the tree (standard and third-party headers).
set(include_roots "${ROOT}/platform" "${ROOT}/platform/api/include" "${ROOT}/platform/api/internal"
                  "${ROOT}/platform/format/include" "${ROOT}/platform/hostfiles/include"
                  "${ROOT}/platform/os/syscall" "${ROOT}/source" "${ROOT}/tests" "${ROOT}")
function(resolve_include file name out)
  get_filename_component(dir "${file}" DIRECTORY)
  set(${out} "" PARENT_SCOPE)
  foreach(root IN ITEMS "${dir}" ${include_roots})
    if(EXISTS "${root}/${name}" AND NOT IS_DIRECTORY "${root}/${name}")
      get_filename_component(path "${root}/${name}" REALPATH)
      set(${out} "${path}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

# The part of the tree a file belongs to.
get_filename_component(real_root "${ROOT}" REALPATH)
function(part_of path out)
  file(RELATIVE_PATH rel "${real_root}" "${path}")
  get_filename_component(name "${rel}" NAME)
  if(rel MATCHES "^platform/api/src/")
    set(part api_private)
  elseif(rel MATCHES "^platform/api/internal/")
    set(part api_internal)
  elseif(rel MATCHES "^platform/api/")
    set(part api)
  elseif(rel MATCHES "^platform/os/media/")
    set(part media)
  elseif(rel MATCHES "^platform/os/syscall/")
    set(part syscall)
  elseif(rel MATCHES "^platform/os/[^/]+$" AND name IN_LIST devices)
    set(part devices)
  elseif(rel MATCHES "^platform/os/")
    set(part console)
  elseif(rel MATCHES "^platform/format/")
    set(part format)
  elseif(rel MATCHES "^platform/hostfiles/")
    set(part hostfiles)
  elseif(rel MATCHES "^platform/images/")
    set(part images)
  elseif(rel MATCHES "^platform/cli/")
    set(part cli)
  elseif(rel MATCHES "^platform/host/")
    set(part host)
  elseif(rel MATCHES "^(source|tests|fuzz|tools|bench)/")
    set(part "${CMAKE_MATCH_1}")
  else()
    set(part other)
  endif()
  set(${out} ${part} PARENT_SCOPE)
endfunction()

# What each part may not include, and why.
list(TRANSFORM devices PREPEND "os/" OUTPUT_VARIABLE device_names)
list(JOIN device_names " " device_names)
set(refused_by_console api_private api_internal host images cli source)
set(refused_by_media api_private api_internal host images cli source console syscall)
set(refused_by_images api_private api_internal api source console devices media syscall host)
set(refused_by_cli api_private api_internal api source console devices media syscall host images)
set(refused_by_format api_private api_internal api host images cli source console devices media syscall)
set(refused_by_hostfiles ${refused_by_format} format)
set(refused_by_host api_private api_internal)
set(refused_by_tests api_private)
set(refused_by_fuzz api_private)
set(refused_by_tools api_private api_internal)
set(refused_by_bench api_private api_internal)
set(why_api_private "a private header of the system library (platform/api/src)")
set(why_api_internal "an internal header of the system library: only tests and fuzz targets see those \
(hzn_api_internal)")
set(why_host "a header of the host program; the console knows nothing of the host")
set(why_console "a header of the console; card models see of it only the device interfaces (${device_names})")
set(why_syscall "${why_console}")
set(why_source "a header of the tool")
set(why_images "a header of the image commands; the console knows nothing of the host")
set(why_cli "a header of the command line; the console knows nothing of the host")
# Where the reason depends on who includes: why_INCLUDER_INCLUDED comes before why_INCLUDED.
set(images_see "the image commands see of the platform only the card format (cardformat/...), host file \
access (hostfiles/...) and the command line (cli/...)")
foreach(part IN ITEMS console devices media syscall)
  set(why_images_${part} "a header of the console; ${images_see}")
  set(why_cli_${part} "a header of the console; the command line knows nothing of the console")
  set(why_format_${part} "a header of the console; the card format knows nothing of the console")
  set(why_hostfiles_${part} "${why_format_${part}}")
endforeach()
set(why_images_api "a header of the console's system library; the image commands use standard integer types, and ${images_see}")
set(why_images_host "a header of the host program; ${images_see}")
set(why_cli_api "a header of the console's system library; the command line knows nothing of the console")
set(why_cli_host "a header of the host program; the host program uses the command line, not the other way")
set(why_cli_images "a header of the image commands; they use the command line, not the other way")
set(why_format_api "a header of the console's system library; the card format uses standard integer types")
set(why_hostfiles_api "a header of the console's system library; host file access splits paths itself and \
uses standard integer types")
foreach(part IN ITEMS host images cli)
  set(why_format_${part} "a header of the host program; the card format knows nothing of the host")
  set(why_hostfiles_${part} "${why_format_${part}}")
endforeach()
set(why_hostfiles_format "a header of the card format; host file access knows nothing of card images")

file(GLOB_RECURSE layered_files "${ROOT}/platform/os/*.cpp" "${ROOT}/platform/os/*.h"
     "${ROOT}/platform/host/*.cpp" "${ROOT}/platform/host/*.h" "${ROOT}/platform/format/*.cpp"
     "${ROOT}/platform/format/*.h" "${ROOT}/platform/hostfiles/*.cpp" "${ROOT}/platform/hostfiles/*.h"
     "${ROOT}/platform/images/*.cpp" "${ROOT}/platform/images/*.h" "${ROOT}/platform/cli/*.cpp"
     "${ROOT}/platform/cli/*.h"
     "${ROOT}/tests/*.cpp" "${ROOT}/tests/*.h"
     "${ROOT}/fuzz/*.cpp" "${ROOT}/fuzz/*.h" "${ROOT}/tools/*.cpp" "${ROOT}/tools/*.h" "${ROOT}/bench/*.cpp"
     "${ROOT}/bench/*.h")
foreach(file IN LISTS layered_files)
  # The refused trees below tests/boundaries are fixtures of this check, not parts of the tree.
  file(RELATIVE_PATH rel "${ROOT}" "${file}")
  if(rel MATCHES "^tests/boundaries/refused/")
    continue()
  endif()
  get_filename_component(real_file "${file}" REALPATH)
  part_of("${real_file}" includer)
  if(includer STREQUAL "devices")
    set(includer console)
  endif()
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]+)[\">]")
      continue()
    endif()
    set(name "${CMAKE_MATCH_1}")
    resolve_include("${file}" "${name}" header)
    if(NOT header)
      continue()
    endif()
    part_of("${header}" included)
    if(included IN_LIST refused_by_${includer})
      if(DEFINED why_${includer}_${included})
        refuse("${file}" "includes ${name}, ${why_${includer}_${included}}")
      else()
        refuse("${file}" "includes ${name}, ${why_${included}}")
      endif()
    endif()
  endforeach()
endforeach()

if(refusals)
  message(NOTICE "${refusals}")
  message(FATAL_ERROR "include boundaries crossed")
endif()
