# SPDX-FileCopyrightText: The kelvaron_info authors
# SPDX-License-Identifier: MIT
# Installs BUILD_DIR (the tool and the ptest component) into DESTDIR, runs
# the installed run-ptest against the installed binary, under EMULATOR when
# one is given, and fails unless it exits 0 and prints only PASS and SKIP
# lines, at least one of them a PASS; then the same with BUSYBOX's applets
# first on PATH, and once with a case that fails.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${DESTDIR})
include(${CMAKE_CURRENT_LIST_DIR}/install_tree.cmake)
install_tree(${BUILD_DIR} ${DESTDIR})

string(REPLACE "|" " " emulator "${EMULATOR}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env KELVARON_INFO=${DESTDIR}/usr/bin/kelvaron_info
            KELVARON_CHECK=${DESTDIR}/usr/bin/kelvaron_check
            KELVARON_SET=${DESTDIR}/usr/bin/kelvaron_set
          "PTEST_EMULATOR=${emulator}"
          ${DESTDIR}/usr/${PTEST_DIR}/run-ptest
  OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE status)
message(STATUS "run-ptest:\n${output}${errors}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "run-ptest exited with ${status}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${output}")
set(passed 0)
foreach(line IN LISTS lines)
  if(line MATCHES "^PASS: ")
    math(EXPR passed "${passed} + 1")
  elseif(NOT line MATCHES "^SKIP: ")
    message(FATAL_ERROR "run-ptest printed: ${line}")
  endif()
endforeach()
if(passed EQUAL 0)
  message(FATAL_ERROR "run-ptest passed no case")
endif()

# On a busybox image: with busybox's applets first on PATH, a case that needs
# a tool or an option busybox lacks is a SKIP, never a FAIL.
if(BUSYBOX)
  set(applets ${DESTDIR}/busybox)
  file(MAKE_DIRECTORY ${applets})
  execute_process(COMMAND ${BUSYBOX} --install -s ${applets}
    RESULT_VARIABLE status)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env PATH=${applets}:$ENV{PATH}
            KELVARON_INFO=${DESTDIR}/usr/bin/kelvaron_info
            KELVARON_CHECK=${DESTDIR}/usr/bin/kelvaron_check
            KELVARON_SET=${DESTDIR}/usr/bin/kelvaron_set
            "PTEST_EMULATOR=${emulator}"
            ${DESTDIR}/usr/${PTEST_DIR}/run-ptest
    OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR output MATCHES "FAIL")
    message(FATAL_ERROR "run-ptest with busybox exited with ${status}:\n"
                        "${output}${errors}")
  endif()
endif()

# A case that fails must show as its FAIL line, and as no other, and fail the
# run: here the program gives another answer to one command line, which only
# one case uses. Natively only: bash's exec -a keeps the program's name (the
# case that starts the program with no name at all is left out).
if(NOT emulator)
  set(wrong ${DESTDIR}/wrong_kelvaron_info)
  file(WRITE ${wrong} "#!/bin/bash\n"
    "[[ \" $* \" == *' -ih '* ]] && { printf 'something else'; exit 0; }\n"
    "exec -a \"$0\" ${DESTDIR}/usr/bin/kelvaron_info \"$@\"\n")
  file(CHMOD ${wrong} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env KELVARON_INFO=${wrong}
            KELVARON_CHECK=${DESTDIR}/usr/bin/kelvaron_check
            KELVARON_SET=${DESTDIR}/usr/bin/kelvaron_set
            GTEST_FILTER=-usage.empty_argv_names_the_program_itself
            ${DESTDIR}/usr/${PTEST_DIR}/run-ptest
    OUTPUT_VARIABLE output ERROR_QUIET RESULT_VARIABLE status)
  string(REGEX MATCHALL "FAIL[^\n]*" failures "${output}")
  if(status EQUAL 0 OR
     NOT failures STREQUAL "FAIL: usage.help_and_command_line_errors")
    message(FATAL_ERROR "run-ptest with a failing case exited with "
                        "${status} and printed:\n${output}")
  endif()
endif()
file(REMOVE_RECURSE ${DESTDIR})
