# SPDX-FileCopyrightText: The kelvaron_info authors
# SPDX-License-Identifier: MIT
# Fails unless every test of BUILD_DIR has a TIMEOUT of at most MAX_SECONDS.
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${CTEST} --show-only=json-v1 --test-dir ${BUILD_DIR}
  OUTPUT_VARIABLE json RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ctest --show-only failed")
endif()
string(JSON count LENGTH "${json}" tests)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON name GET "${json}" tests ${i} name)
  set(timeout "")
  string(JSON properties_count LENGTH "${json}" tests ${i} properties)
  math(EXPR last_property "${properties_count} - 1")
  foreach(j RANGE ${last_property})
    string(JSON property GET "${json}" tests ${i} properties ${j} name)
    if(property STREQUAL "TIMEOUT")
      string(JSON timeout GET "${json}" tests ${i} properties ${j} value)
    endif()
  endforeach()
  if(timeout STREQUAL "" OR timeout GREATER MAX_SECONDS)
    message(FATAL_ERROR "test ${name} has no timeout of at most "
                        "${MAX_SECONDS} s (TIMEOUT: '${timeout}')")
  endif()
endforeach()
message(STATUS "${count} tests, each with a timeout")
