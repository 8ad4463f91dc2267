# One library per component under src/, one test binary per component
# under tests/. Every library compiles against the same precompiled header so
# the JSON library and the standard headers are parsed once per build.

set(TARVIK_PCH_HEADERS
    <algorithm> <cstdint> <functional> <map> <memory> <optional> <string>
    <string_view> <utility> <variant> <vector>
    <fmt/format.h> <nlohmann/json.hpp> <tl/expected.hpp>)

add_library(tarvik_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/pch_anchor.cpp)
target_compile_options(tarvik_pch PRIVATE ${TARVIK_WARNINGS})
target_link_libraries(tarvik_pch PUBLIC nlohmann_json::nlohmann_json fmt::fmt)
target_include_directories(tarvik_pch PUBLIC ${TL_EXPECTED_INCLUDE_DIR})
target_precompile_headers(tarvik_pch PRIVATE ${TARVIK_PCH_HEADERS})

# tarvik_component(NAME SOURCES a.cpp b.cpp DEPS lib1 lib2)
function(tarvik_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${TARVIK_WARNINGS})
  target_link_libraries(${name} PUBLIC tarvik_pch ${ARG_DEPS})
  target_precompile_headers(${name} REUSE_FROM tarvik_pch)
endfunction()

# tarvik_tests(NAME SOURCES a_test.cpp DEPS component)
function(tarvik_tests name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${TARVIK_WARNINGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/common)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(${name} REUSE_FROM tarvik_pch)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()

# Sources of a component directory: every .cpp beside its headers.
function(tarvik_glob_sources out dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()
