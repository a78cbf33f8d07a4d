# SPDX-FileCopyrightText: The kelvaron_info authors
# SPDX-License-Identifier: MIT
# The start-up rule, held end to end: successful runs of a shared-link
# kelvaron_info, under LD_DEBUG=bindings, bind after the loader hands over
# no function outside the list at the head of its source.
#   cmake -DPROGRAM=... -DSOURCE=src/kelvaron_info.cpp -DSAMPLE=...
#         -P check_startup_bindings.cmake
# What binds before control passes is the loader's and the data the
# program reads (optarg, stdout); the list governs the calls.
cmake_minimum_required(VERSION 3.25)
file(READ ${SOURCE} source)
string(REGEX MATCH "calls only these:\n(//   [^\n]*\n)+" list_text "${source}")
if(NOT list_text)
  message(FATAL_ERROR "no list after 'calls only these:' in ${SOURCE}")
endif()
string(REGEX REPLACE "calls only these:\n" "" list_text "${list_text}")
string(REGEX REPLACE "//" "" list_text "${list_text}")
string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" allowed "${list_text}")
list(LENGTH allowed count)
message(STATUS "the list: ${count} names: ${allowed}")

# Each format with every field, a field given twice, and an invalid field
# that -i skips.
set(runs
  "hwid boardid mac productiondate"
  "-o raw hwid boardid mac productiondate"
  "-o keyvalue productiondate hwid hwid"
  "-o full hwid boardid mac productiondate"
  "-i -o standard nosuchfield mac")
set(failed "")
foreach(run IN LISTS runs)
  separate_arguments(arguments UNIX_COMMAND "${run}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env LD_DEBUG=bindings ${PROGRAM} -H ${SAMPLE}
            ${arguments}
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE debug)
  if(NOT status EQUAL 0 OR output STREQUAL "")
    message(FATAL_ERROR "'${run}' failed (${status}) or printed nothing")
  endif()
  string(FIND "${debug}" "transferring control" handed_over)
  if(handed_over EQUAL -1)
    message(FATAL_ERROR "no LD_DEBUG output from '${run}': ${debug}")
  endif()
  string(SUBSTRING "${debug}" ${handed_over} -1 after)
  string(REGEX MATCHALL "binding file [^\n]*" bindings "${after}")
  set(called "")
  foreach(binding IN LISTS bindings)
    string(FIND "${binding}" "binding file ${PROGRAM} [0] to" own)
    if(own EQUAL 0)
      string(REGEX REPLACE ".*normal symbol `([^']*)'.*" "\\1" symbol
             "${binding}")
      # The large-file names of the same calls (_FILE_OFFSET_BITS=64).
      string(REGEX REPLACE "64$" "" call "${symbol}")
      list(APPEND called ${symbol})
      if(NOT call IN_LIST allowed AND NOT symbol IN_LIST allowed)
        list(APPEND failed "'${run}' binds ${symbol}")
      endif()
    endif()
  endforeach()
  # A run that binds nothing was not seen: the check would pass blind.
  if(NOT "read" IN_LIST called)
    message(FATAL_ERROR "'${run}' shows no binding of read: ${called}")
  endif()
  message(STATUS "${run}: ${called}")
endforeach()
if(failed)
  list(JOIN failed "\n  " failed)
  message(FATAL_ERROR "outside the start-up list:\n  ${failed}")
endif()
