# The project's own x264, built and cached by scripts/x264-build (which
# scripts/setup runs): an imported static library `qumo_x264` whose symbols
# all carry the prefix "qumo_", and whose header is reached only as
# <qumo_x264/qumo_x264.h>.
execute_process(COMMAND "${PROJECT_SOURCE_DIR}/scripts/x264-build" --locate
                OUTPUT_VARIABLE QUMO_X264_PREFIX OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE located)
if(NOT located EQUAL 0 OR NOT EXISTS "${QUMO_X264_PREFIX}/lib/libqumo_x264.a")
  message(FATAL_ERROR "The project's x264 is not built for this source tree: run scripts/setup "
                      "(or scripts/x264-build) first.")
endif()
message(STATUS "x264: ${QUMO_X264_PREFIX}")
add_library(qumo_x264 STATIC IMPORTED GLOBAL)
set_target_properties(qumo_x264 PROPERTIES
  IMPORTED_LOCATION "${QUMO_X264_PREFIX}/lib/libqumo_x264.a"
  INTERFACE_INCLUDE_DIRECTORIES "${QUMO_X264_PREFIX}/include"
  INTERFACE_LINK_LIBRARIES "Threads::Threads;m;dl")

# The same source without the encoder extension, for tests and benchmarks that
# compare with it: reached as <qumo_x264_stock/qumo_x264.h>.
if(EXISTS "${QUMO_X264_PREFIX}/lib/libqumo_x264_stock.a")
  add_library(qumo_x264_stock STATIC IMPORTED GLOBAL)
  set_target_properties(qumo_x264_stock PROPERTIES
    IMPORTED_LOCATION "${QUMO_X264_PREFIX}/lib/libqumo_x264_stock.a"
    INTERFACE_INCLUDE_DIRECTORIES "${QUMO_X264_PREFIX}/include"
    INTERFACE_LINK_LIBRARIES "Threads::Threads;m;dl")
else()
  message(FATAL_ERROR "The stock build of x264 is missing from ${QUMO_X264_PREFIX}: run scripts/x264-build.")
endif()

# Code that named the stock header would compile against Debian's libx264
# declarations and link to its shared library: refuse it.
file(GLOB_RECURSE qumo_sources CONFIGURE_DEPENDS
     "${PROJECT_SOURCE_DIR}/platform/*.h" "${PROJECT_SOURCE_DIR}/platform/*.cpp"
     "${PROJECT_SOURCE_DIR}/videoencoder/*.h" "${PROJECT_SOURCE_DIR}/videoencoder/*.cpp"
     "${PROJECT_SOURCE_DIR}/videodecoder/*.h" "${PROJECT_SOURCE_DIR}/videodecoder/*.cpp"
     "${PROJECT_SOURCE_DIR}/bench/*.cpp" "${PROJECT_SOURCE_DIR}/tests/*.cpp" "${PROJECT_SOURCE_DIR}/tests/*.h"
     "${PROJECT_SOURCE_DIR}/api/*.h" "${PROJECT_SOURCE_DIR}/api/*.cpp")
foreach(source ${qumo_sources})
  file(STRINGS "${source}" stock_includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"](.*/)?x264\\.h[>\"]")
  if(stock_includes)
    message(FATAL_ERROR "${source} includes the stock x264 header; include <qumo_x264/qumo_x264.h>")
  endif()
endforeach()
