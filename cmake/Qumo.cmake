# Helpers shared by every subsystem folder.
#
# A subsystem builds one library from every .cpp below its folders except its
# tests (*_test.cpp); its tests build into one test executable per library,
# which ctest runs as one process per suite.

# qumo_add_library(<name> [DIRS <folders relative to this CMakeLists>...]
#                  [EXCLUDE <folders relative to this CMakeLists>...] LIBS <libs...>)
# Without DIRS the whole folder of the calling CMakeLists.txt is taken;
# EXCLUDE leaves out folders that build a library of their own.
function(qumo_add_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;EXCLUDE;LIBS" ${ARGN})
  if(NOT ARG_DIRS)
    set(ARG_DIRS ".")
  endif()
  set(sources "")
  foreach(dir ${ARG_DIRS})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS
         "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.c")
    list(APPEND sources ${found})
  endforeach()
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  foreach(dir ${ARG_EXCLUDE})
    list(FILTER sources EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/(\\./)?${dir}/")
  endforeach()
  if(NOT sources)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_LIBS})
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()

# qumo_add_tests(<target> <folders relative to the project root>... [FILES <globs>...]
#                [EXCLUDE <folders relative to the project root>...] LIBS <libs...>)
# Every *_test.cpp below the folders except the excluded ones, and the test
# files the globs (relative to the project root) name.
function(qumo_add_tests name)
  cmake_parse_arguments(ARG "" "" "LIBS;FILES;EXCLUDE" ${ARGN})
  set(sources "")
  foreach(folder ${ARG_UNPARSED_ARGUMENTS})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${folder}/*_test.cpp")
    list(APPEND sources ${found})
  endforeach()
  foreach(pattern ${ARG_FILES})
    file(GLOB found CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${pattern}")
    list(APPEND sources ${found})
  endforeach()
  # A folder or a single file left out of what the folders and globs found.
  foreach(path ${ARG_EXCLUDE})
    list(FILTER sources EXCLUDE REGEX "^${PROJECT_SOURCE_DIR}/${path}(/|$)")
  endforeach()
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} qumo_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  # Every test process keeps its traffic on this machine (tests/support/LoopbackGuard).
  target_link_options(${name} PRIVATE "LINKER:--undefined=qumo_loopback_guard_installed")
  # ... and away from the desktop's sound server (tests/support/NoDesktopSoundServer).
  target_link_options(${name} PRIVATE "LINKER:--undefined=qumo_no_desktop_sound_server")
  # One ctest test per suite, listed when ctest starts (see QumoSuiteTests.cmake).
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(QUMO_SUITE_EXE \"$<TARGET_FILE:${name}>\")
set(QUMO_SUITE_PREFIX \"${name}\")
set(QUMO_SUITE_DIR \"${CMAKE_CURRENT_BINARY_DIR}\")
set(QUMO_SUITE_TIMEOUT 600)
set(QUMO_SUITE_LIST \"${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.txt\")
set(QUMO_SERIAL_SUITES \"${QUMO_SERIAL_SUITES}\")
set(QUMO_SUITES_PER_PROCESS \"${QUMO_SUITES_PER_PROCESS}\")
include(\"${PROJECT_SOURCE_DIR}/cmake/QumoSuiteTests.cmake\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
