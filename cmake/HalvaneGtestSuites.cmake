# Run after a test program is linked (cmake -P): lists its cases and writes
# the CTest file that runs them, one CTest test per suite (the cases of one
# TEST_F fixture or parameterised instance), each suite in one process.
# A process costs a few tenths of a second of CPU before its first case
# (loading Qt and the sanitizer runtimes, the network namespace) and again
# at its end (the leak scan); paid once per suite instead of once per case.
# A suite of more than MAX_CASES cases is cut into runs of that many, so the
# long suites still spread over the cores.
#
# Variables: EXE (the test program), TARGET (its target name), OUT (the file
# to write), WORKDIR, RESULTS (folder for each run's XML report), TIMEOUT
# (seconds per case), MAX_CASES, OWN_PROCESS (a
# regular expression: the suites whose every case needs a process of its
# own, as what they test keeps process-wide state; each case of those is a
# CTest test named Suite.Case).
cmake_minimum_required(VERSION 3.22)

execute_process(
  COMMAND "${EXE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKDIR}"
  TIMEOUT 60
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE listing_errors
  RESULT_VARIABLE listed)
if(NOT listed EQUAL 0)
  file(REMOVE "${OUT}")
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${listed}):\n${listing}\n${listing_errors}")
endif()

# The listing: a suite line "Suite." (maybe followed by "  # TypeParam = ..."),
# then its cases indented by two spaces (maybe "  # GetParam() = ...").
# Semicolons are CMake's list separators: none may survive into the lines.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    string(MAKE_C_IDENTIFIER "${suite}" key)
    set(cases_${key} "")
  elseif(line MATCHES "^  ([^ #]+)" AND NOT suite STREQUAL "")
    # Disabled cases are not run (nor counted) unless asked for by name.
    set(case "${CMAKE_MATCH_1}")
    if(NOT case MATCHES "^DISABLED_" AND NOT suite MATCHES "(^|/)DISABLED_")
      string(MAKE_C_IDENTIFIER "${suite}" key)
      list(APPEND cases_${key} "${case}")
    endif()
  endif()
endforeach()

set(script "# Written by HalvaneGtestSuites.cmake after ${TARGET} was linked.\n")
set(names "")
foreach(suite IN LISTS suites)
  string(MAKE_C_IDENTIFIER "${suite}" key)
  list(LENGTH cases_${key} count)
  if(count EQUAL 0)
    continue()
  endif()
  # Runs of at most MAX_CASES cases; a whole suite is named by itself.
  set(runs 1)
  set(per_case FALSE)
  if(NOT OWN_PROCESS STREQUAL "" AND suite MATCHES "^(${OWN_PROCESS})$")
    set(per_case TRUE)
    set(runs ${count})
  elseif(count GREATER MAX_CASES)
    math(EXPR runs "(${count} + ${MAX_CASES} - 1) / ${MAX_CASES}")
  endif()
  math(EXPR last_run "${runs} - 1")
  foreach(run RANGE 0 ${last_run})
    if(per_case)
      list(GET cases_${key} ${run} case)
      set(name "${suite}.${case}")
      set(filter "${name}")
      set(in_run 1)
    elseif(runs EQUAL 1)
      set(name "${suite}")
      set(filter "${suite}.*")
      set(in_run ${count})
    else()
      math(EXPR number "${run} + 1")
      set(name "${suite}#${number}")
      math(EXPR first "${run} * ${MAX_CASES}")
      list(SUBLIST cases_${key} ${first} ${MAX_CASES} chosen)
      list(LENGTH chosen in_run)
      list(TRANSFORM chosen PREPEND "${suite}.")
      list(JOIN chosen ":" filter)
    endif()
    math(EXPR limit "${TIMEOUT} * ${in_run}")
    string(MAKE_C_IDENTIFIER "${TARGET}_${name}" report)
    string(APPEND script
      "add_test([==[${name}]==] [==[${EXE}]==] [==[--gtest_filter=${filter}]==]"
      " [==[--gtest_output=xml:${RESULTS}/${report}.xml]==])\n"
      "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==]"
      " TIMEOUT ${limit} LABELS [==[${TARGET}]==])\n")
    list(APPEND names "${name}")
  endforeach()
endforeach()
list(JOIN names "]==] [==[" joined)
string(APPEND script "set(${TARGET}_TESTS [==[${joined}]==])\n")
file(WRITE "${OUT}" "${script}")
