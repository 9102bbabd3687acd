# Read by ctest when it starts (through TEST_INCLUDE_FILES, see qumo_add_tests):
# lists the suites of one test executable and adds one test per suite, run in
# one process with a filter. A process per test cost about half a second each
# under the sanitizers; a process per suite keeps that cost to the suites.
#
# Expects QUMO_SUITE_EXE, QUMO_SUITE_PREFIX, QUMO_SUITE_DIR, QUMO_SUITE_TIMEOUT,
# QUMO_SUITE_LIST (where the list of suites is kept between runs) and
# QUMO_SERIAL_SUITES (suites that run with no other test beside them).

if(NOT EXISTS "${QUMO_SUITE_EXE}")
  add_test("${QUMO_SUITE_PREFIX}:NOT_BUILT" "${QUMO_SUITE_EXE}")
  return()
endif()

# Listed again only when the executable changed since the last listing.
if(NOT EXISTS "${QUMO_SUITE_LIST}" OR "${QUMO_SUITE_EXE}" IS_NEWER_THAN "${QUMO_SUITE_LIST}")
  execute_process(COMMAND "${QUMO_SUITE_EXE}" --gtest_list_tests
                  WORKING_DIRECTORY "${QUMO_SUITE_DIR}"
                  OUTPUT_VARIABLE listing RESULT_VARIABLE listed TIMEOUT 120)
  if(NOT listed EQUAL 0)
    add_test("${QUMO_SUITE_PREFIX}:NOT_LISTED" "${QUMO_SUITE_EXE}" --gtest_list_tests)
    return()
  endif()
  set(suites "")
  string(REPLACE ";" "," listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  foreach(line IN LISTS lines)
    # Suite lines start in the first column and end in a dot, perhaps
    # followed by a comment naming a type parameter.
    if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
      set(suite "${CMAKE_MATCH_1}")
      if(NOT suite MATCHES "^DISABLED_" AND NOT suite MATCHES "/DISABLED_")
        list(APPEND suites "${suite}")
      endif()
    endif()
  endforeach()
  file(WRITE "${QUMO_SUITE_LIST}" "${suites}")
endif()

file(READ "${QUMO_SUITE_LIST}" suites)
foreach(suite IN LISTS suites)
  set(test_name "${QUMO_SUITE_PREFIX}:${suite}")
  add_test("${test_name}" "${QUMO_SUITE_EXE}" "--gtest_filter=${suite}.*")
  set_tests_properties("${test_name}" PROPERTIES
                       WORKING_DIRECTORY "${QUMO_SUITE_DIR}"
                       TIMEOUT "${QUMO_SUITE_TIMEOUT}"
                       LABELS "${QUMO_SUITE_PREFIX}")
  list(FIND QUMO_SERIAL_SUITES "${test_name}" serial_index)
  if(NOT serial_index EQUAL -1)
    set_tests_properties("${test_name}" PROPERTIES RUN_SERIAL TRUE)
  endif()
endforeach()
