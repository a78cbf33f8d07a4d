# SPDX-FileCopyrightText: The kelvaron_info authors
# SPDX-License-Identifier: MIT
# Fails unless BINARY's NEEDED entries are exactly libglib-2.0 and libc.
execute_process(COMMAND ${READELF} -d ${BINARY}
  OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${READELF} -d ${BINARY} failed")
endif()
string(REGEX MATCHALL "Shared library: \\[[^]]+\\]" needed "${dynamic}")
list(SORT needed)
set(expected "Shared library: [libc.so.6]" "Shared library: [libglib-2.0.so.0]")
if(NOT needed STREQUAL expected)
  message(FATAL_ERROR "${BINARY} needs: ${needed}")
endif()
message(STATUS "NEEDED: ${needed}")
