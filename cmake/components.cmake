# One library per component under src/, one test binary per component
# under tests/.
#
# Precompiled headers are off by default: with GCC, loading the header
# (over 100 MB with debug information) into every file cost more than parsing
# the JSON, fmt and standard headers it holds, so the build was slower with it.
# Off also proves that every file includes what it uses. With the option on,
# the libraries share one precompiled header and the test binaries a second
# one that adds GoogleTest.
option(TARVIK_PCH "Compile against shared precompiled headers" OFF)

set(TARVIK_PCH_HEADERS
    <algorithm> <cstdint> <functional> <map> <memory> <optional> <string>
    <string_view> <utility> <variant> <vector>
    <fmt/format.h> <nlohmann/json.hpp> <tl/expected.hpp>)

# Test code is compiled for a short build, not for speed or debugging: the
# suite's time goes to processes, sockets and the libraries under test, which
# keep the build type's flags. A Debug (or sanitizer) build keeps its own
# flags for the tests too.
set(TARVIK_TEST_COMPILE_OPTIONS "$<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-O0;-g0>")

add_library(tarvik_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/pch_anchor.cpp)
target_compile_options(tarvik_pch PRIVATE ${TARVIK_WARNINGS})
target_link_libraries(tarvik_pch PUBLIC nlohmann_json::nlohmann_json fmt::fmt)
target_include_directories(tarvik_pch PUBLIC ${TL_EXPECTED_INCLUDE_DIR})

add_library(tarvik_test_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/pch_anchor.cpp)
target_compile_options(tarvik_test_pch PRIVATE ${TARVIK_WARNINGS} ${TARVIK_TEST_COMPILE_OPTIONS})
target_link_libraries(tarvik_test_pch PUBLIC tarvik_pch GTest::gtest)

if(TARVIK_PCH)
  target_precompile_headers(tarvik_pch PRIVATE ${TARVIK_PCH_HEADERS})
  target_precompile_headers(tarvik_test_pch PRIVATE ${TARVIK_PCH_HEADERS} <gtest/gtest.h>)
endif()

# tarvik_component(NAME SOURCES a.cpp b.cpp DEPS lib1 lib2)
function(tarvik_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${TARVIK_WARNINGS})
  target_link_libraries(${name} PUBLIC tarvik_pch ${ARG_DEPS})
  if(TARVIK_PCH)
    target_precompile_headers(${name} REUSE_FROM tarvik_pch)
  endif()
endfunction()

# Every test binary runs under tarvik-test-guard (tests/guard), so that
# what a test started ends with it when a time limit or a crash ends it.
set(TARVIK_TEST_GUARD_DIR ${CMAKE_BINARY_DIR}/tests)

# tarvik_tests(NAME SOURCES a_test.cpp DEPS component
#              [NPM_FIXTURE fixture NPM_TESTS gtest-filter] [TIMEOUT seconds])
# The tests NPM_TESTS names run npm packages that the ctest fixture installs
# first, within its own time limit. TIMEOUT (per test; 1200 by default) is
# for a binary whose every test runs whole front ends. The time limit only
# ends a test that hangs: it is far above what the heaviest test (git in
# every language, a file tool over every shape of file) takes on a starved
# machine, where it runs several times as long as on a quiet one.
function(tarvik_tests name)
  cmake_parse_arguments(ARG "" "NPM_FIXTURE;NPM_TESTS;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${TARVIK_WARNINGS} ${TARVIK_TEST_COMPILE_OPTIONS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/common)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} tarvik_test_pch GTest::gtest GTest::gmock GTest::gtest_main)
  if(TARVIK_PCH)
    target_precompile_headers(${name} REUSE_FROM tarvik_test_pch)
  endif()
  # ctest runs the binary (and lists its tests) through the guard.
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${TARVIK_TEST_GUARD_DIR}/tarvik-test-guard)
  add_dependencies(${name} tarvik-test-guard)
  # The sanitizers make the heaviest tests run five to ten times longer.
  set(timeout 1200)
  if(ARG_TIMEOUT)
    set(timeout ${ARG_TIMEOUT})
  endif()
  if(TARVIK_SANITIZE)
    math(EXPR timeout "${timeout} * 5")
  endif()
  if(ARG_NPM_FIXTURE)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "${ARG_NPM_TESTS}"
                         PROPERTIES TIMEOUT ${timeout} FIXTURES_REQUIRED ${ARG_NPM_FIXTURE})
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "-${ARG_NPM_TESTS}" PROPERTIES TIMEOUT ${timeout})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${timeout})
  endif()
endfunction()

# Sources of a component directory: every .cpp beside its headers.
function(tarvik_glob_sources out dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()
