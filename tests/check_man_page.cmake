# SPDX-FileCopyrightText: The kelvaron_info authors
# SPDX-License-Identifier: MIT
# Renders the man page as a reader sees it and checks that every message its
# EXIT STATUS section quotes is what the program prints: each quoted text
# must be a message the program gives (a trailing "..." stands for the
# reason), and each of those messages must be quoted. mdoc takes some words
# for macros, so a quote can come out different from its source line.
#   cmake -DMANDOC=... -DPAGE=... -DPROGRAM=... [-DEMULATOR=a|b] -DSCRATCH=...
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" emulator "${EMULATOR}")
execute_process(COMMAND ${MANDOC} -Tascii ${PAGE}
  OUTPUT_VARIABLE page RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "mandoc could not render ${PAGE}")
endif()
string(ASCII 8 backspace)
string(REGEX REPLACE ".${backspace}" "" page "${page}")
string(REGEX REPLACE "[ \t\n]+" " " page "${page}")
string(FIND "${page}" " EXIT STATUS " start)
string(FIND "${page}" " EXAMPLES " end)
if(start EQUAL -1 OR end LESS start)
  message(FATAL_ERROR "no EXIT STATUS section before EXAMPLES")
endif()
math(EXPR length "${end} - ${start}")
string(SUBSTRING "${page}" ${start} ${length} exit_status)

# The program's own messages, each from the run that gives it.
file(MAKE_DIRECTORY ${SCRATCH})
file(WRITE ${SCRATCH}/empty "")
file(WRITE ${SCRATCH}/one "0\t:x\r\n")
execute_process(COMMAND ${emulator} ${PROGRAM} -H ${SCRATCH}/absent hwid
  OUTPUT_VARIABLE not_found ERROR_QUIET)
execute_process(COMMAND ${emulator} ${PROGRAM} -H ${SCRATCH}/empty hwid
  ERROR_VARIABLE no_entries OUTPUT_QUIET)
execute_process(COMMAND ${emulator} ${PROGRAM} -H ${SCRATCH}/one hwid
  OUTPUT_FILE /dev/full ERROR_VARIABLE lost_output)
set(messages "${not_found}" "${no_entries}" "${lost_output}")
list(TRANSFORM messages STRIP)
foreach(message IN LISTS messages)
  if(message STREQUAL "")
    message(FATAL_ERROR "${PROGRAM} gave no message for one of the checks")
  endif()
endforeach()

string(REGEX MATCHALL "\"[^\"]*\"" quotes "${exit_status}")
set(quoted_messages "")
foreach(quote IN LISTS quotes)
  string(REGEX REPLACE "^\"(.*)\"$" "\\1" text "${quote}")
  set(found "")
  foreach(message IN LISTS messages)
    if(text MATCHES "\\.\\.\\.$")
      string(REGEX REPLACE " ?\\.\\.\\.$" "" prefix "${text}")
      string(FIND "${message}" "${prefix}" at)
      if(at EQUAL 0)
        set(found "${message}")
      endif()
    elseif(text STREQUAL message)
      set(found "${message}")
    endif()
  endforeach()
  if(found STREQUAL "")
    message(FATAL_ERROR "the man page quotes ${quote}, which the program "
                        "never prints; it prints: ${messages}")
  endif()
  list(APPEND quoted_messages "${found}")
endforeach()
foreach(expected IN LISTS messages)
  if(NOT expected IN_LIST quoted_messages)
    message(FATAL_ERROR "the man page does not quote \"${expected}\"")
  endif()
endforeach()
file(REMOVE_RECURSE ${SCRATCH})
