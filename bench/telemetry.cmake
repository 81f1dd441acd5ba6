find_package(PkgConfig REQUIRED)
pkg_check_modules(BENCH_LIBZIP REQUIRED IMPORTED_TARGET libzip)
corvane_bench(bench_telemetry SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_telemetry.cpp
  DEPS desktop_telemetry PkgConfig::BENCH_LIBZIP)
