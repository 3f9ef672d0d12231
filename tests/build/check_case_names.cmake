# Every test program's list of tests names each parameterised case by its name alone: a parameter that
# GoogleTest can only show as raw bytes ("64-byte object <60-F2 ...>") holds addresses that differ from one
# build to the next, and so would the names built from it. Run with -DPROGRAMS=a;b;c.
set(bad "")
foreach(program IN LISTS PROGRAMS)
  execute_process(COMMAND ${program} --gtest_list_tests OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${program} --gtest_list_tests failed with ${status}")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  foreach(line IN LISTS lines)
    if(line MATCHES "GetParam\\(\\) = [0-9]+-byte object <")
      string(APPEND bad "  ${program}: ${line}\n")
    endif()
  endforeach()
endforeach()
if(bad)
  message(FATAL_ERROR "cases shown as bytes (bring testsupport::PrintTo next to them):\n${bad}")
endif()
