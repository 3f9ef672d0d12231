# Checks that CMakeLists.txt and CMakePresets.json ask for the same minimum CMake version
# (cmake -DROOT=DIR -P check_cmake_version.cmake).
cmake_minimum_required(VERSION 3.21)
file(READ "${ROOT}/CMakeLists.txt" lists)
file(READ "${ROOT}/CMakePresets.json" presets)
if(NOT lists MATCHES "cmake_minimum_required\\(VERSION ([0-9]+)\\.([0-9]+)\\)")
  message(FATAL_ERROR "CMakeLists.txt names no cmake_minimum_required(VERSION MAJOR.MINOR)")
endif()
set(lists_version "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}")
string(JSON major GET "${presets}" cmakeMinimumRequired major)
string(JSON minor GET "${presets}" cmakeMinimumRequired minor)
if(NOT lists_version STREQUAL "${major}.${minor}")
  message(FATAL_ERROR "CMakeLists.txt asks for CMake ${lists_version}, CMakePresets.json for ${major}.${minor}")
endif()
