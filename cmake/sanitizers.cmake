# Sanitizer and fuzzing builds, each in a build directory of its own (the
# Makefile's `asan` and `fuzz` targets). The flags apply to every target
# defined after this file is included, the shared precompiled header among
# them, so it must come before the components.
#
#   TARVIK_SANITIZE=ON  everything, tests included, under AddressSanitizer
#                       and UndefinedBehaviorSanitizer; undefined behaviour
#                       aborts the test instead of printing and going on.
#   TARVIK_FUZZ=ON      the same sanitizers plus libFuzzer's coverage
#                       instrumentation, and the targets under fuzz/ (clang
#                       only: gcc has no libFuzzer).

option(TARVIK_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(TARVIK_FUZZ "Build the libFuzzer targets under fuzz/ (clang only)" OFF)

if(TARVIK_FUZZ AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "TARVIK_FUZZ needs clang (configure with CXX=clang++): "
                      "libFuzzer is part of clang's runtime")
endif()

if(TARVIK_SANITIZE OR TARVIK_FUZZ)
  set(TARVIK_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined)
  add_compile_options(${TARVIK_SANITIZER_FLAGS} -fno-omit-frame-pointer)
  add_link_options(${TARVIK_SANITIZER_FLAGS})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # gcc's instrumentation hides initialisations from its flow analysis and
    # it then warns about the inactive members of std::variant (gcc's manual
    # warns of exactly these false positives under sanitizers).
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
endif()

if(TARVIK_FUZZ)
  # Coverage feedback for the libraries; only the fuzz targets link the
  # fuzzer's main (fuzz/CMakeLists.txt).
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
