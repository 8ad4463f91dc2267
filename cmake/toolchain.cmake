# Compiler cache, warnings and the shared precompiled header.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # Precompiled headers need these relaxations or ccache never hits.
  set(CMAKE_CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env
      "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
      ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()

set(TARVIK_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
option(TARVIK_WERROR "Treat warnings in our code as errors" OFF)
if(TARVIK_WERROR)
  list(APPEND TARVIK_WARNINGS -Werror)
endif()

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
