# Compiler cache, warnings and the shared precompiled header.

# ccache when it is installed, unless a launcher was chosen already (on the
# command line, or in the CMAKE_<LANG>_COMPILER_LAUNCHER environment
# variables, which CMake reads itself); an empty one means none.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # Precompiled headers need these relaxations or ccache never hits; paths
  # are hashed relative to the source tree, so two checkouts share a cache.
  set(TARVIK_CCACHE_LAUNCHER
      ${CMAKE_COMMAND} -E env
      "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
      "CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}" "CCACHE_NOHASHDIR=1"
      ${CCACHE_PROGRAM})
  foreach(lang C CXX)
    if(NOT DEFINED CMAKE_${lang}_COMPILER_LAUNCHER AND NOT DEFINED ENV{CMAKE_${lang}_COMPILER_LAUNCHER})
      set(CMAKE_${lang}_COMPILER_LAUNCHER ${TARVIK_CCACHE_LAUNCHER})
    endif()
  endforeach()
endif()

# Debug information without gcc's variable tracking, which follows where each
# local lives at every instruction of optimised code: it took between a
# seventh and almost half of the time of compiling the units heavy with
# templates (the WebSocket transport, the slash command table's variant).
# Lines, frames and backtraces stay; a debugger shows fewer optimised locals.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  string(APPEND CMAKE_CXX_FLAGS_RELWITHDEBINFO " -fno-var-tracking")
  string(APPEND CMAKE_C_FLAGS_RELWITHDEBINFO " -fno-var-tracking")
endif()

# lld links a test program in about a third of the default linker's time, and
# the links are the serial tail of a clean build; without lld the default
# linker stays.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" TARVIK_HAVE_LLD)
if(TARVIK_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

set(TARVIK_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
option(TARVIK_WERROR "Treat warnings in our code as errors" OFF)
if(TARVIK_WERROR)
  list(APPEND TARVIK_WARNINGS -Werror)
endif()

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
