# Installs BUILD_DIR (the tool and the ptest component) into DESTDIR, runs
# the installed run-ptest against the installed binary, under EMULATOR when
# one is given, and fails unless it exits 0 and prints only PASS and SKIP
# lines, at least one of them a PASS.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${DESTDIR})
foreach(component "" ptest)
  set(component_args "")
  if(component)
    set(component_args --component ${component})
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${DESTDIR}
            ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix /usr
            ${component_args}
    RESULT_VARIABLE status OUTPUT_QUIET)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "install ${component_args} into DESTDIR failed")
  endif()
endforeach()

string(REPLACE "|" " " emulator "${EMULATOR}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env KELVARON_INFO=${DESTDIR}/usr/bin/kelvaron_info
          "PTEST_EMULATOR=${emulator}"
          ${DESTDIR}/usr/lib/kelvaron_info/ptest/run-ptest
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
file(REMOVE_RECURSE ${DESTDIR})
