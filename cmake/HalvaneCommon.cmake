# Flags and helpers shared by every component.

if(HALVANE_SANITIZE)
  # A sanitizer report must fail the test that triggered it, so nothing recovers.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Our own code is warning-clean, and with HALVANE_WERROR (the test build) a
# warning fails the build; generated code (asn1c) opts out by not calling this.
function(halvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  # GCC 12's optimiser sees overlapping memcpy calls inside std::string's
  # own inlined copies (a plain `s = "/"` or `a + "://" + b` is enough) and
  # reports -Wrestrict on code that has no overlap at all; GCC 13 no longer
  # does. Only that compiler, only optimised builds (where the inlining
  # happens) and only that warning are quietened.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<NOT:$<CONFIG:Debug>>>:-Wno-restrict>)
  endif()
  if(HALVANE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# A shared library of the suite: hidden symbols unless exported, versioned as
# its compatibility version, named as the deliverable. The same objects also
# make `<target>_internal`, a static library for the component's own tests,
# which reach internal classes that the shared library does not export.
#   halvane_shared_library(name version SOURCES ... [PUBLIC_INCLUDES ...]
#     [PRIVATE_INCLUDES ...] [DEFINITIONS ...] [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
function(halvane_shared_library target version)
  cmake_parse_arguments(ARG "" ""
    "SOURCES;PUBLIC_INCLUDES;PRIVATE_INCLUDES;DEFINITIONS;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${target}_obj OBJECT ${ARG_SOURCES})
  set_target_properties(${target}_obj PROPERTIES
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${target}_obj PUBLIC ${ARG_PUBLIC_INCLUDES} PRIVATE ${ARG_PRIVATE_INCLUDES})
  target_compile_definitions(${target}_obj PRIVATE ${ARG_DEFINITIONS})
  target_link_libraries(${target}_obj PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  halvane_warnings(${target}_obj)

  add_library(${target} SHARED $<TARGET_OBJECTS:${target}_obj>)
  set_target_properties(${target} PROPERTIES VERSION ${version} SOVERSION ${version})
  target_include_directories(${target} PUBLIC ${ARG_PUBLIC_INCLUDES})
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  target_link_options(${target} PRIVATE -Wl,--no-undefined)

  add_library(${target}_internal STATIC $<TARGET_OBJECTS:${target}_obj>)
  target_include_directories(${target}_internal PUBLIC ${ARG_PUBLIC_INCLUDES} ${ARG_PRIVATE_INCLUDES})
  target_link_libraries(${target}_internal PUBLIC ${ARG_PUBLIC_LIBS} ${ARG_PRIVATE_LIBS})
endfunction()

# Sanitizer options of test programs that open Qt windows on an X server:
# the X keyboard library hands strndup a length-bounded name without a
# terminating zero, which the sanitizer's strndup wrapper takes for an
# overflow; the library has no frame pointers, hence the full stack walk.
set(HALVANE_X11_ASAN_OPTIONS "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=0:intercept_strndup=0:fast_unwind_on_fatal=0:suppressions=${PROJECT_SOURCE_DIR}/testing/support/x11-asan.supp")

# One GoogleTest executable per component; each test case runs in its own
# process under CTest, so process-wide state starts fresh for every case, in
# a network namespace of its own (as root) where the peers it starts listen.
# The time limit leaves room for the sanitizers on a loaded machine, where
# the end-to-end cases that start several simulated peers slow down most.
# SERIAL: the tests run alone (those that start X servers and type into them
# with xdotool, which changes a server's keyboard map).
function(halvane_gtest target)
  cmake_parse_arguments(ARG "SERIAL" "" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} halvane_test_support halvane_private_network GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  halvane_warnings(${target})
  set(serial FALSE)
  if(ARG_SERIAL)
    set(serial TRUE)
  endif()
  # The discovery script cannot carry a list-valued property (the list is
  # cut at its first entry and the rest turn into bogus property names), so
  # the environment is set by a file CTest reads after the discovered tests.
  gtest_discover_tests(${target}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 RUN_SERIAL ${serial})
  if(ARG_ENV)
    set(env_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_environment.cmake")
    file(WRITE "${env_file}"
      "if(${target}_TESTS)\n"
      "  set_tests_properties(\${${target}_TESTS} PROPERTIES ENVIRONMENT [==[${ARG_ENV}]==])\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${env_file}")
  endif()
endfunction()

