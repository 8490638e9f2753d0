# Shared build helpers: warnings, sanitizers, tests, fuzz targets and benchmarks.
include_guard(GLOBAL)

# The fuzz targets run under ctest too, also when the unit tests are not built.
if(VANTREL_TESTS OR VANTREL_FUZZ)
  enable_testing()
endif()
if(VANTREL_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

if(VANTREL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Fuzz builds instrument every library the targets link, so coverage and the sanitizers reach the
# code under test, not only the harness.
if(VANTREL_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Our own code is built with a strict warning set; third-party headers are included as system
# headers. The warnings are errors only where the project checks itself (VANTREL_WERROR, which the
# test, sanitizer and fuzz scripts turn on), so a newer compiler's new warning never breaks a user's
# `pip install .` or plain cmake build.
function(vantrel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                           -Wimplicit-fallthrough)
  if(VANTREL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  # GCC 12 reports false -Wrestrict overlaps inside libstdc++'s string concatenation at -O3.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
endfunction()

# vantrel_library(<name> SOURCES ... [DEPS ...]) — a self-contained static library (platform layers).
function(vantrel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  vantrel_warnings(${name})
endfunction()

# vantrel_test(<name> SOURCES ... [DEPS ...] [TIMEOUT s]) — a GoogleTest executable whose cases
# ctest discovers one by one (so they spread over cores). Every test carries one label: "unit", or
# "sanitize" when built with sanitizers (one label, since discovered tests take their properties as
# a flat list).
function(vantrel_test name)
  if(NOT VANTREL_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Tests find their data and peers from the source tree, wherever the build runs.
  target_compile_definitions(${name} PRIVATE VANTREL_SOURCE_ROOT="${CMAKE_SOURCE_DIR}")
  vantrel_warnings(${name})
  set(label unit)
  if(VANTREL_SANITIZE)
    set(label sanitize)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS ${label} TIMEOUT ${ARG_TIMEOUT}
                       ENVIRONMENT "VANTREL_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

# vantrel_fuzz(<name> SOURCES ... [DEPS ...]) — a libFuzzer target, run briefly by ctest under the
# label "fuzz" (only when VANTREL_FUZZ is on and the compiler is clang).
function(vantrel_fuzz name)
  if(NOT VANTREL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  add_test(NAME ${name} COMMAND ${name} -max_total_time=30 -rss_limit_mb=2048)
  set_tests_properties(${name} PROPERTIES LABELS fuzz)
endfunction()
