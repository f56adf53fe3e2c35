# Flags and helpers shared by every component.

# With clang, one sanitizer runtime for the whole process: the suite's shared
# libraries are linked with --no-undefined, which needs the runtime as a
# shared object (clang links it statically into executables only), and the
# executables must then use that same one. GCC links its runtime shared.
# The flags are kept in HALVANE_SANITIZER_LINK_FLAGS for what is built
# outside CMake's targets against the suite's libraries.
macro(halvane_sanitizer_link_options)
  set(HALVANE_SANITIZER_LINK_FLAGS -fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    list(APPEND HALVANE_SANITIZER_LINK_FLAGS -shared-libsan)
    execute_process(
      COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libclang_rt.asan-x86_64.so
      OUTPUT_VARIABLE HALVANE_SANITIZER_RUNTIME
      OUTPUT_STRIP_TRAILING_WHITESPACE)
    get_filename_component(HALVANE_SANITIZER_RUNTIME_DIR "${HALVANE_SANITIZER_RUNTIME}" DIRECTORY)
    if(IS_DIRECTORY "${HALVANE_SANITIZER_RUNTIME_DIR}")
      list(APPEND HALVANE_SANITIZER_LINK_FLAGS "-Wl,-rpath,${HALVANE_SANITIZER_RUNTIME_DIR}")
    endif()
  endif()
  add_link_options(${HALVANE_SANITIZER_LINK_FLAGS})
endmacro()

# Sanitized programs are linked at a fixed address. As position-independent
# executables they carry a relocation for every pointer in the sanitizers'
# per-check data (over a million in the largest test program), which the
# loader applies at every start, writing to each of those pages: about half
# of a test program's start-up time and page faults, paid by every test and
# every simulated peer the tests start. The shipped programs of an optimised
# build stay position-independent.
macro(halvane_sanitized_executables_at_a_fixed_address)
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endmacro()

if(HALVANE_SANITIZE)
  # A sanitizer report must fail the test that triggered it, so nothing recovers.
  set(HALVANE_SANITIZER_COMPILE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${HALVANE_SANITIZER_COMPILE_FLAGS})
  halvane_sanitizer_link_options()
  halvane_sanitized_executables_at_a_fixed_address()
endif()

# Debug information: "full" (-g, the build type's own) or "lines" (-g1:
# functions, files and lines only, all that a sanitizer report or a crash's
# stack shows; no variables or types for a debugger). Lines compile a few
# per cent faster and make objects about a third smaller (less for the
# linker to read and the compiler cache to keep); CI builds with lines
# (.ci/run), a developer's build keeps full.
set(HALVANE_DEBUG_INFO "full" CACHE STRING "Debug information where the build type has any: full or lines")
set_property(CACHE HALVANE_DEBUG_INFO PROPERTY STRINGS full lines)
if(HALVANE_DEBUG_INFO STREQUAL "lines")
  # After the build type's -g, so this level is the one that holds.
  add_compile_options($<$<CONFIG:Debug,RelWithDebInfo>:-g1>)
elseif(NOT HALVANE_DEBUG_INFO STREQUAL "full")
  message(FATAL_ERROR "HALVANE_DEBUG_INFO is full or lines, not ${HALVANE_DEBUG_INFO}")
endif()

# The linker: mold, where the compiler can use it (scripts/install-deps
# brings it), links the many sanitized test programs with their debug
# information several times faster than the default ld.bfd; without it the
# default linker does the same job. -DHALVANE_LINKER=default keeps the
# default linker.
set(HALVANE_LINKER "mold" CACHE STRING "Linker to use where the compiler accepts it: mold, lld or default")
if(NOT HALVANE_LINKER STREQUAL "default")
  include(CheckLinkerFlag)
  string(MAKE_C_IDENTIFIER "HALVANE_LINKER_${HALVANE_LINKER}_WORKS" linker_check)
  check_linker_flag(CXX "-fuse-ld=${HALVANE_LINKER}" ${linker_check})
  if(${linker_check})
    add_link_options("-fuse-ld=${HALVANE_LINKER}")
  else()
    message(STATUS "Linker ${HALVANE_LINKER} not usable here; the default linker links")
  endif()
endif()

# Unity builds: each target of our own code is compiled in batches of
# sources, one compiler run per batch, so the headers (the test framework,
# Qt, the standard library) are read and their inline code generated once
# per batch instead of once per file. A source whose file-local names
# (anonymous namespace, static functions, macros) collide with those of
# another source of its target is listed in HALVANE_UNITY_SEPARATE and
# compiled on its own. Off by default (a developer's edit recompiles one
# file); -DHALVANE_UNITY_BUILD=ON switches it on, as CI does.
option(HALVANE_UNITY_BUILD "Compile the sources of each target in batches" OFF)
set(HALVANE_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per unity batch")
# Paths from the top of the project.
set(HALVANE_UNITY_SEPARATE
  # The plug-in's entry points, kept in an object of their own.
  browser-plugin/kit/src/NpEntry.cpp
  browser-common/tests/operation_task_test.cpp
  cryptoki/src/container/Container.cpp
  cryptoki/tests/login_test.cpp
  cryptoki/tests/login_vendor_test.cpp
  cryptoki/tests/unit/session_objects_test.cpp
  # The hook-name check reads the test hooks' object by its own name.
  dirirodi-rudider/src/app/testhooks.cpp
  dirirodi-rudider/src/key/certificate_storage.cpp
  dirirodi-rudider/src/windows/dashboardwindow_help.cpp
  dirirodi-rudider/src/windows/dashboardwindow_solutions.cpp
  dirirodi-rudider/tests/globals_test.cpp
  dirirodi-rudider/tests/key/vpn_key_test.cpp
  dirirodi-rudider/tests/logmanager_test.cpp
  dirirodi-rudider/tests/presence_test.cpp
  dirirodi-rudider/tests/ticket_test.cpp
  dirirodi-rudider/tests/updates_test.cpp
  dirirodi-rudider/tests/window_tabs_test.cpp
  libvxtoken/src/TokenDevice.cpp
  libvxtoken/src/TokenSearch.cpp
  libvxtoken/src/TokenStatus.cpp
  libvxtoken/tests/frontend_operations_test.cpp
  libvxtoken/tests/ip_token_test.cpp
  libvxtoken/tests/key_commands_pcsc_test.cpp
  libvxtoken/tests/key_commands_trace_test.cpp
  libvxtoken/tests/pcsc_token_test.cpp
  libvxtoken/tests/search_test.cpp
  libvxtoken/tests/srp_test.cpp
  libvxtoken_gui/tests/interface_test.cpp
  libvxtoken_gui/tests/threads_test.cpp
  libxtarvo/src/keys/keys.cpp
  libxtarvo/tests/frame_test.cpp
  libxtarvo/tests/keys_test.cpp
  libxtarvo/tests/login_test.cpp
  libxtarvo/tests/protocol_test.cpp
  libxtarvo/tests/reed_solomon_test.cpp
  libxtarvo/tests/storage_cloud_test.cpp
  libxtarvo/tests/storage_stfe_test.cpp
  libxtarvo/tests/transfer_test.cpp
  mac_Tarvo/tests/history/history_operations_test.cpp
  mac_Tarvo/TarvoCore/TarvoCoreOparations.cpp
  mac_Tarvo/TarvoCore/TarvoCoreOparationsMove.cpp
  mac_Tarvo/TarvoCore/TarvoCoreOparationsTrash.cpp
  mac_Tarvo/TarvoCore/TarvoCoreOperationInfo.cpp
  mac_Tarvo/TarvoCore/TarvoFileExchange.cpp
  mac_Tarvo/TarvoCore/TarvoTree.cpp
  mac_Tarvo/TarvoFilesView/LeftOutlineViewController.cpp
  mac_Tarvo/TarvoFilesView/NetworkOperationsViewController.cpp
  mac_Tarvo/TarvoFilesView/TarvoCommandActions.cpp
  mac_Tarvo/TarvoHistoryView/HistoryWindowController.cpp
  mac_Tarvo/TarvoHistoryView/Model/TarvoHistoryOperations.cpp
  mac_Tarvo/Utilities/TarvoDispatch.cpp
  mac_Tarvo/tests/core/move_test.cpp
  mac_Tarvo/tests/core/transfer_test.cpp
  mac_Tarvo/tests/history/history_node_test.cpp
  mac_Tarvo/tests/windows/outline_view_test.cpp
  mac_Tarvo/tests/windows/screens_test.cpp
  mac_Tarvo/tests/windows/storage_menu_test.cpp
  testing/tarvod/engine/src/vaults.cpp
  testing/vadidi/engine/src/knobs.cpp
  testing/vadidi/tests/program_test.cpp
  testing/vadidi/tests/state_test.cpp
  testing/vadidi/tests/transport_test.cpp
  testing/vadidi/tests/userdata_test.cpp
  testing/xtarvod/engine/src/login.cpp
  vexlorns/src/http_response.cpp
  vexlorns/src/stream.cpp
  # The browser test host links its own build of this file in place of the
  # library's, which only works while the library keeps it as an object of
  # its own.
  vxauthenticator/src/nm/AllowedExtensions.cpp
)

# Precompiled headers for the test programs (HALVANE_PRECOMPILED_HEADERS, as
# CI builds): the test framework and the standard library, and for the
# programs that link Qt its widgets and test library as well, are parsed
# once for all test programs instead of once per batch and per file compiled
# on its own. clang reads its precompiled header in well under a second
# where parsing those headers with the sanitizers on costs three to nine,
# and the header is made with its templates instantiated once
# (-fpch-instantiate-templates, which CMake adds for clang). GCC's
# precompiled headers of the same (90 to 180 MB with the sanitizers on) cost
# a compiler run about as much system time to load as they save in parsing,
# so they are made with clang only. Off by default: a developer's build
# stays as it is unless asked. A precompiled header is shared only
# between programs whose compiler options it matches (position-independent
# or not, Qt's or not); clang refuses one that does not.
option(HALVANE_PRECOMPILED_HEADERS "Precompile the test framework's and Qt's headers once for all test programs" OFF)

# The headers of every test program; with Qt, those of its widgets and test
# library too.
set(HALVANE_TEST_PCH_HEADERS
  <gtest/gtest.h> <gmock/gmock.h>
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring>
  <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional>
  <set> <sstream> <string> <string_view> <thread> <unordered_map> <vector>)
set(HALVANE_QT_TEST_PCH_HEADERS ${HALVANE_TEST_PCH_HEADERS} <QtCore> <QtGui> <QtWidgets> <QtTest>)
# A Qt library of at least this many sources gets a header of its own: the
# standard headers below and those of the Qt modules it links.
set(HALVANE_QT_PCH_MIN_SOURCES 8 CACHE STRING "Sources of a Qt library from which it gets a precompiled header of its own (with HALVANE_PRECOMPILED_HEADERS)")
set(HALVANE_LIBRARY_PCH_HEADERS
  <algorithm> <functional> <map> <memory> <optional> <string> <vector>)

# The Qt modules (Core, Gui, Widgets...) whose headers and options a target
# compiles with: those it links, and those the libraries it links pass on
# (not a library's private links, which stay inside it).
function(halvane_qt_modules target out)
  set(seen ${target})
  set(modules)
  get_target_property(pending ${target} LINK_LIBRARIES)
  if(NOT pending)
    set(pending)
  endif()
  while(pending)
    list(POP_FRONT pending item)
    # $<LINK_ONLY:lib> is linked only; other expressions wrap what they use.
    if(item MATCHES "^\\$<LINK_ONLY:")
      continue()
    endif()
    string(REGEX REPLACE "^\\$<[A-Z_]+:(.*)>$" "\\1" item "${item}")
    if(item MATCHES "^Qt5::(.+)$")
      list(APPEND modules ${CMAKE_MATCH_1})
    endif()
    if(TARGET ${item} AND NOT item IN_LIST seen)
      list(APPEND seen ${item})
      get_target_property(interface ${item} INTERFACE_LINK_LIBRARIES)
      if(interface)
        list(APPEND pending ${interface})
      endif()
    endif()
  endwhile()
  list(REMOVE_DUPLICATES modules)
  set(${out} ${modules} PARENT_SCOPE)
endfunction()

# Gives each test program the precompiled header that matches it. Called once
# the whole project is read, when every program's links are known. Each
# header is made by a target of its own (an object library of one empty
# source) compiled with the test programs' options: position-independent
# executables, the test framework's threads, and Qt's -fPIC for those that
# link Qt.
function(halvane_attach_test_pchs)
  get_property(programs GLOBAL PROPERTY HALVANE_TEST_PROGRAMS)
  if(NOT programs)
    return()
  endif()
  set(host_source "${CMAKE_BINARY_DIR}/halvane_pch_host.cpp")
  file(CONFIGURE OUTPUT "${host_source}" CONTENT "// Makes the test programs' precompiled header; compiles to nothing.\n")
  foreach(host halvane_test_pch halvane_qt_test_pch)
    add_library(${host} OBJECT "${host_source}")
    set_target_properties(${host} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${host} PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE} -pthread -Wall -Wextra)
    if(HALVANE_WERROR)
      target_compile_options(${host} PRIVATE -Werror)
    endif()
    target_link_libraries(${host} PRIVATE GTest::gtest GTest::gmock Threads::Threads)
  endforeach()
  target_precompile_headers(halvane_test_pch PRIVATE ${HALVANE_TEST_PCH_HEADERS})
  target_link_libraries(halvane_qt_test_pch PRIVATE Qt5::Widgets Qt5::Test)
  target_precompile_headers(halvane_qt_test_pch PRIVATE ${HALVANE_QT_TEST_PCH_HEADERS})
  foreach(program IN LISTS programs)
    # The framework's threads are on in every test program (some get the
    # flag through the libraries they link, some not), and the header must
    # be made with the same setting as the programs that read it.
    target_compile_options(${program} PRIVATE -pthread)
    halvane_qt_modules(${program} qt)
    if(qt)
      target_precompile_headers(${program} REUSE_FROM halvane_qt_test_pch)
    else()
      target_precompile_headers(${program} REUSE_FROM halvane_test_pch)
    endif()
  endforeach()
  # The larger Qt libraries (windows, controllers) compile Qt's headers in
  # each of their batches and files of their own as well; each gets a header
  # of its own, as their options (position-independent, hidden symbols)
  # differ from the programs' and from each other's.
  get_property(libraries GLOBAL PROPERTY HALVANE_QT_PCH_CANDIDATES)
  foreach(library IN LISTS libraries)
    if(library IN_LIST programs)
      continue()
    endif()
    get_target_property(sources ${library} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.cpp$")
    list(LENGTH sources count)
    if(count LESS HALVANE_QT_PCH_MIN_SOURCES)
      continue()
    endif()
    halvane_qt_modules(${library} qt)
    if("Core" IN_LIST qt)
      set(headers ${HALVANE_LIBRARY_PCH_HEADERS} <QtCore>)
      foreach(module Gui Widgets)
        if(module IN_LIST qt)
          list(APPEND headers <Qt${module}>)
        endif()
      endforeach()
      target_precompile_headers(${library} PRIVATE ${headers})
    endif()
  endforeach()
endfunction()
if(HALVANE_PRECOMPILED_HEADERS AND HALVANE_TESTS)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL halvane_attach_test_pchs)
  else()
    message(STATUS "Precompiled headers are used with clang only; ${CMAKE_CXX_COMPILER_ID} parses the headers in each compiler run")
  endif()
endif()

# Our own code is warning-clean, and with HALVANE_WERROR (the test build) a
# warning fails the build; generated code (asn1c) opts out by not calling this.
# Every target of our own code comes through here, so the unity build is
# switched on here too.
function(halvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  set_property(GLOBAL APPEND PROPERTY HALVANE_QT_PCH_CANDIDATES ${target})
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
  if(HALVANE_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES
      UNITY_BUILD ON
      UNITY_BUILD_BATCH_SIZE ${HALVANE_UNITY_BATCH_SIZE})
    # GCC takes the sources a batch includes for headers, and warns of a
    # class in a header deriving from a type of the anonymous namespace (a
    # test fixture): true of a header that many files include, not of a
    # source file that the batch includes once.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
    endif()
    if(HALVANE_UNITY_SEPARATE)
      list(TRANSFORM HALVANE_UNITY_SEPARATE PREPEND "${PROJECT_SOURCE_DIR}/" OUTPUT_VARIABLE separate)
      set_source_files_properties(${separate} TARGET_DIRECTORY ${target}
        PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endif()
endfunction()

# Where a program or library looks for the suite's libraries. Everything
# built here finds them relative to itself ($ORIGIN), so a build folder can
# be moved and names no folder of the machine it was built on. The shared
# libraries of the suite sit side by side in one folder, in the build tree as
# in an install (<libdir>), so each finds its siblings through the one run
# path "$ORIGIN": the same in both places, which leaves nothing for the
# install to rewrite. (Where CMake does rewrite a run path at install, it
# ends the build tree's with an empty entry, which the loader takes for the
# current folder: a library planted where a program is run would be
# loaded.)
set(CMAKE_BUILD_RPATH_USE_ORIGIN ON)
set(HALVANE_LIBRARY_DIR ${CMAKE_BINARY_DIR}/lib)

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
  set_target_properties(${target} PROPERTIES VERSION ${version} SOVERSION ${version}
    LIBRARY_OUTPUT_DIRECTORY ${HALVANE_LIBRARY_DIR}
    BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "$ORIGIN")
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

# One GoogleTest executable per component. CTest runs each suite (the cases
# of one fixture or parameterised instance) in a process of its own, in a
# network namespace of its own (as root) where the peers it starts listen;
# with HALVANE_TEST_PER_CASE on, each case runs in its own process instead.
# The time limit (per case, added up for a suite) leaves room for the
# sanitizers on a loaded machine, where the end-to-end cases that start
# several simulated peers slow down most.
# The tests that start display servers and window managers and type into
# them or drag between programs with xdotool run beside the others: each
# has a display of its own, starts its clients once the window manager
# manages the screen, and lets go of a drag only once the target answered.
# OWN_PROCESS: regular expressions of the suites whose every case runs in a
# process of its own, as the code they test keeps process-wide state that a
# case cannot undo (say why beside each).
option(HALVANE_TEST_PER_CASE "Run every test case in a process of its own" OFF)
# Each suite's XML report goes here; `./run test` empties it before a run and
# .ci/run counts the cases from it, both by this fixed path.
set(HALVANE_TEST_RESULTS "${CMAKE_BINARY_DIR}/test-results")
function(halvane_gtest target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;ENV;OWN_PROCESS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} halvane_test_support halvane_test_program GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY HALVANE_TEST_PROGRAMS ${target})
  halvane_warnings(${target})
  list(JOIN ARG_OWN_PROCESS "|" own_process)
  if(HALVANE_TEST_PER_CASE)
    # The discovery script cannot carry a list-valued property (the list is
    # cut at its first entry and the rest turn into bogus property names), so
    # the environment is set by a file CTest reads after the discovered tests.
    gtest_discover_tests(${target}
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300)
  else()
    # The suites are listed from the program once it is linked; CTest reads
    # the file that listing wrote (or, before the first link, one test that
    # says the program is not built).
    set(tests_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND "${CMAKE_COMMAND}"
        -D "EXE=$<TARGET_FILE:${target}>" -D "TARGET=${target}" -D "OUT=${tests_file}"
        -D "WORKDIR=${CMAKE_CURRENT_BINARY_DIR}" -D "RESULTS=${HALVANE_TEST_RESULTS}"
        -D TIMEOUT=300 -D MAX_CASES=12 -D "OWN_PROCESS=${own_process}"
        -P "${PROJECT_SOURCE_DIR}/cmake/HalvaneGtestSuites.cmake"
      VERBATIM)
    set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
    file(WRITE "${include_file}"
      "if(EXISTS [==[${tests_file}]==])\n"
      "  include([==[${tests_file}]==])\n"
      "else()\n"
      "  add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
  endif()
  if(ARG_ENV)
    set(env_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_environment.cmake")
    file(WRITE "${env_file}"
      "if(${target}_TESTS)\n"
      "  set_tests_properties(\${${target}_TESTS} PROPERTIES ENVIRONMENT [==[${ARG_ENV}]==])\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${env_file}")
  endif()
endfunction()

