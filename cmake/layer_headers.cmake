# Include roots per layer. The sources keep their places (platform/os/kernel.h is included as
# "os/kernel.h"), but no directory of the source tree is an include root that holds more than one layer:
# each layer's public headers are published into an include root of its own in the build tree, one
# forwarding header per header, and only targets that link the layer have that root on their path.

# carddump_publish_headers(TARGET PREFIX DIR [RECURSE] [HEADERS name...] [EXCLUDE name...])
# Publishes the headers of DIR (those named in HEADERS, else every *.h of DIR, with RECURSE of its
# subdirectories too, less those in EXCLUDE) as PREFIX/NAME in TARGET's include root.
function(carddump_publish_headers target prefix dir)
  cmake_parse_arguments(PARSE_ARGV 3 arg "RECURSE" "" "HEADERS;EXCLUDE")
  if(arg_HEADERS)
    set(headers ${arg_HEADERS})
  elseif(arg_RECURSE)
    file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE "${dir}" "${dir}/*.h")
  else()
    file(GLOB headers CONFIGURE_DEPENDS RELATIVE "${dir}" "${dir}/*.h")
  endif()
  if(arg_EXCLUDE)
    list(REMOVE_ITEM headers ${arg_EXCLUDE})
  endif()

  set(root "${CMAKE_BINARY_DIR}/include/${target}")
  set(published "")
  foreach(header IN LISTS headers)
    set(source "${dir}/${header}")
    if(NOT EXISTS "${source}")
      message(FATAL_ERROR "carddump_publish_headers(${target}): ${source} does not exist")
    endif()
    set(forward "${root}/${prefix}/${header}")
    # Rewritten only when its text changes, so that a new configure rebuilds nothing.
    file(CONFIGURE OUTPUT "${forward}" CONTENT "// ${target}: ${prefix}/${header}\n#include \"${source}\"\n")
    list(APPEND published "${forward}")
  endforeach()

  # A header removed from the layer leaves no forwarding header behind.
  file(GLOB_RECURSE present "${root}/${prefix}/*")
  foreach(file IN LISTS present)
    if(NOT file IN_LIST published)
      file(REMOVE "${file}")
    endif()
  endforeach()

  # Where the layer's headers come from, for the check of docs/architecture.md's layer table.
  set_property(TARGET ${target} APPEND PROPERTY CARDDUMP_HEADER_DIRS "${dir}")

  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE "${root}")
  else()
    target_include_directories(${target} PUBLIC "${root}")
  endif()
endfunction()
