# The version: the package version and the build's stamp, "0.1.0+{stamp}" (product/brand.h
# keeps the package version for the executables; the package test compares the two).
set(CORVANE_PACKAGE_VERSION 0.1.0)
# The version's build stamp (14 digits, year to second, UTC): the time this build was
# configured, or SOURCE_DATE_EPOCH when set (a reproducible build gives it the commit's
# time: SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)). CORVANE_FIXED_STAMP, when given, wins.
# (Older build folders cached a fixed CORVANE_BUILD_STAMP; it is dropped.)
unset(CORVANE_BUILD_STAMP CACHE)
set(CORVANE_FIXED_STAMP "" CACHE STRING "Build stamp: 14 digits, year to second (empty: the build's own)")
if(CORVANE_FIXED_STAMP)
  set(corvane_stamp "${CORVANE_FIXED_STAMP}")
else()
  string(TIMESTAMP corvane_stamp "%Y%m%d%H%M%S" UTC)
endif()
string(LENGTH "${corvane_stamp}" corvane_stamp_length)
if(NOT corvane_stamp MATCHES "^[0-9]+$" OR NOT corvane_stamp_length EQUAL 14)
  message(FATAL_ERROR "CORVANE_FIXED_STAMP: 14 digits expected, got '${corvane_stamp}'")
endif()
set(CORVANE_VERSION_STAMP "${corvane_stamp}")
