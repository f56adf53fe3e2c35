# Fuzz targets for every parser of outside input.
#
#   halvane_fuzz_target(<name> SOURCES ... [LIBS ...] [DEFINITIONS ...] CORPUS <dir>)
#
# The sources define LLVMFuzzerTestOneInput (and may define
# LLVMFuzzerInitialize). CORPUS is the committed seed directory of the target;
# a crash input that was found and fixed is added there as a regression.
#
# Normal build (HALVANE_TESTS, any compiler, usually gcc with sanitizers):
#   <name> is a replay program that feeds every file of the corpus to the
#   target once; it runs under CTest as <name>_corpus.
# Fuzz build (clang, -DHALVANE_FUZZ=ON):
#   every target of the project is compiled with coverage instrumentation and
#   AddressSanitizer + UndefinedBehaviorSanitizer, and <name> is a libFuzzer
#   binary. A manifest <build>/fuzz-targets/<name>.txt (binary path, corpus
#   path) tells `./run fuzz` what to run; the target halvane_fuzzers builds
#   all of them.

option(HALVANE_FUZZ "Build libFuzzer binaries (needs clang)" OFF)

if(HALVANE_FUZZ)
  if(NOT CMAKE_C_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "HALVANE_FUZZ needs clang (Debian package clang): configure with CC=clang CXX=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  # A finding's report needs functions, files and lines, whatever the build
  # type: line tables give them (HALVANE_DEBUG_INFO=lines, as `./run fuzz`
  # configures) at a fraction of the compile time and object size of full
  # debug information, which HALVANE_DEBUG_INFO=full keeps for a debugger.
  if(HALVANE_DEBUG_INFO STREQUAL "lines")
    add_compile_options(-gline-tables-only)
  else()
    add_compile_options(-g)
  endif()
  halvane_sanitizer_link_options()
  # libFuzzer is linked by hand rather than with -fsanitize=fuzzer: with a
  # shared sanitizer runtime the driver would put the C++ library ahead of
  # the runtime, which must be the first library loaded.
  execute_process(
    COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libclang_rt.fuzzer-x86_64.a
    OUTPUT_VARIABLE HALVANE_LIBFUZZER
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT EXISTS "${HALVANE_LIBFUZZER}")
    message(FATAL_ERROR "libFuzzer not found (${HALVANE_LIBFUZZER}): install the Debian package libclang-rt-14-dev")
  endif()
  add_library(halvane_libfuzzer STATIC IMPORTED GLOBAL)
  set_target_properties(halvane_libfuzzer PROPERTIES IMPORTED_LOCATION ${HALVANE_LIBFUZZER})
  # Every fuzz target and nothing else: `./run fuzz` builds this target, so
  # the fuzz build compiles only the libraries the fuzz targets link, not the
  # programs, windows and simulators of the whole suite.
  add_custom_target(halvane_fuzzers)
endif()

# The replay programs share one main (fuzz/common/replay_main.cpp), compiled
# once as the object library halvane_fuzz_replay_main (fuzz/CMakeLists.txt).

function(halvane_fuzz_target name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;LIBS;DEFINITIONS" ${ARGN})
  if(NOT ARG_CORPUS)
    message(FATAL_ERROR "halvane_fuzz_target(${name}): CORPUS is required")
  endif()
  get_filename_component(corpus ${ARG_CORPUS} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  if(HALVANE_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,halvane_libfuzzer>"
                          Threads::Threads ${CMAKE_DL_LIBS})
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz-targets/${name}.txt
         CONTENT "$<TARGET_FILE:${name}>\n${corpus}\n")
    add_dependencies(halvane_fuzzers ${name})
  elseif(HALVANE_TESTS)
    add_executable(${name} ${ARG_SOURCES} $<TARGET_OBJECTS:halvane_fuzz_replay_main>)
    add_test(NAME ${name}_corpus COMMAND ${name} ${corpus})
    set_tests_properties(${name}_corpus PROPERTIES TIMEOUT 300)
  else()
    return()
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_compile_definitions(${name} PRIVATE ${ARG_DEFINITIONS})
  halvane_warnings(${name})
endfunction()
