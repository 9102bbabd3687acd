# Read by ctest when it starts (through TEST_INCLUDE_FILES, see qumo_add_tests):
# lists the suites of one test executable and adds a test for each few of them,
# run in one process with a filter. A process per test cost about half a second
# each under the sanitizers; a process per few suites keeps that cost small.
#
# Expects QUMO_SUITE_EXE, QUMO_SUITE_PREFIX, QUMO_SUITE_DIR, QUMO_SUITE_TIMEOUT,
# QUMO_SUITE_LIST (where the list of suites is kept between runs),
# QUMO_SERIAL_SUITES (suites that run with no other test beside them) and
# QUMO_SUITES_PER_PROCESS (how many suites one process runs).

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

# Consecutive suites share a process, up to QUMO_SUITES_PER_PROCESS of them:
# starting and ending a sanitizer process (loading the libraries, the leak
# check's scan at exit) costs 0.3 to 0.5 s of CPU, more than most suites take
# to run. The test is named after every suite it runs ("exe:A+B+C"), so that
# ctest -R finds a suite by its name. A serial suite runs alone.
if(NOT QUMO_SUITES_PER_PROCESS OR QUMO_SUITES_PER_PROCESS LESS 1)
  set(QUMO_SUITES_PER_PROCESS 1)
endif()

function(qumo_add_suite_batch batch serial)
  if(NOT batch)
    return()
  endif()
  list(JOIN batch "+" joined)
  set(test_name "${QUMO_SUITE_PREFIX}:${joined}")
  set(filter "")
  foreach(suite IN LISTS batch)
    list(APPEND filter "${suite}.*")
  endforeach()
  list(JOIN filter ":" filter)
  # A batch has the time one suite had: the longest batch takes about 70 s
  # on two cores and 200 s on a machine loaded several times over, and a hung
  # test should fail the run in minutes, not hold it for the batch's sum.
  add_test("${test_name}" "${QUMO_SUITE_EXE}" "--gtest_filter=${filter}")
  set_tests_properties("${test_name}" PROPERTIES
                       WORKING_DIRECTORY "${QUMO_SUITE_DIR}"
                       TIMEOUT "${QUMO_SUITE_TIMEOUT}"
                       LABELS "${QUMO_SUITE_PREFIX}")
  if(serial)
    set_tests_properties("${test_name}" PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()

set(batch "")
foreach(suite IN LISTS suites)
  list(FIND QUMO_SERIAL_SUITES "${QUMO_SUITE_PREFIX}:${suite}" serial_index)
  if(NOT serial_index EQUAL -1)
    qumo_add_suite_batch("${suite}" TRUE)
    continue()
  endif()
  list(APPEND batch "${suite}")
  list(LENGTH batch batch_size)
  if(batch_size EQUAL QUMO_SUITES_PER_PROCESS)
    qumo_add_suite_batch("${batch}" FALSE)
    set(batch "")
  endif()
endforeach()
qumo_add_suite_batch("${batch}" FALSE)
