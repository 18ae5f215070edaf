# Run by ctest when it reads the tests of a directory: one ctest entry per
# GoogleTest suite of the program _bin (the cases of a suite run in one
# process), named after the suite, in _wd, with TZ=UTC. The suites named in
# _isolated keep one entry (and one process) per case, "Suite.Case". The
# names go into ${_name}_TESTS for the labels. The list is kept in _cache
# and made again when the program or this file is newer.
#
# Expects: _bin (the test program), _name (its target), _wd, _cache,
# _isolated (a list of suite names, may be empty).
if(NOT EXISTS "${_bin}")
  add_test("${_name}_NOT_BUILT" "${_name}_NOT_BUILT")
  return()
endif()
if(NOT EXISTS "${_cache}" OR "${_bin}" IS_NEWER_THAN "${_cache}" OR "${CMAKE_CURRENT_LIST_FILE}" IS_NEWER_THAN "${_cache}")
  execute_process(COMMAND "${_bin}" --gtest_list_tests
                  WORKING_DIRECTORY "${_wd}" OUTPUT_VARIABLE _out RESULT_VARIABLE _rc TIMEOUT 120)
  if(NOT _rc EQUAL 0)
    add_test("${_name}_LIST_FAILED" "${_bin}" --gtest_list_tests)
    return()
  endif()
  # Suite lines start in the first column ("Suite." or "Prefix/Suite/0."),
  # case lines are indented; "# GetParam() = ..." comments go first, with
  # the characters a CMake list cannot hold.
  string(REGEX REPLACE "#[^\n]*" "" _out "${_out}")
  string(REGEX REPLACE "[][;\\\\]" "" _out "${_out}")
  string(REPLACE "\n" ";" _lines "${_out}")
  set(_text "")
  set(_suite "")
  foreach(_l IN LISTS _lines)
    if(_l MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\. *$")
      set(_suite "${CMAKE_MATCH_1}")
      if(_suite MATCHES "^DISABLED_|/DISABLED_")
        set(_suite "")
      else()
        string(APPEND _text "list(APPEND _suites \"${_suite}\")\n")
      endif()
    elseif(_suite AND _l MATCHES "^  +([A-Za-z0-9_/]+) *$")
      set(_case "${CMAKE_MATCH_1}")
      if(NOT _case MATCHES "^DISABLED_")
        string(APPEND _text "list(APPEND \"_cases_${_suite}\" \"${_case}\")\n")
      endif()
    endif()
  endforeach()
  file(WRITE "${_cache}" "${_text}")
endif()
set(_suites "")
include("${_cache}")
set(${_name}_TESTS "")
foreach(_s IN LISTS _suites)
  # (ctest reads this with the old policies: no IN_LIST.)
  list(FIND _isolated "${_s}" _at)
  if(_at GREATER -1)
    foreach(_c IN LISTS "_cases_${_s}")
      add_test("${_s}.${_c}" "${_bin}" "--gtest_filter=${_s}.${_c}")
      set_tests_properties("${_s}.${_c}" PROPERTIES ENVIRONMENT "TZ=UTC" WORKING_DIRECTORY "${_wd}")
      list(APPEND ${_name}_TESTS "${_s}.${_c}")
    endforeach()
  else()
    add_test("${_s}" "${_bin}" "--gtest_filter=${_s}.*")
    # A suite's cases run one after another: the limit of a long suite is
    # the sum of its cases' waits, not one case's.
    set_tests_properties("${_s}" PROPERTIES ENVIRONMENT "TZ=UTC" WORKING_DIRECTORY "${_wd}" TIMEOUT 900)
    list(APPEND ${_name}_TESTS "${_s}")
  endif()
endforeach()
