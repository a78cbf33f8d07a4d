# SPDX-FileCopyrightText: The kelvaron_info authors
# SPDX-License-Identifier: MIT
# Fails unless BINARY needs at run time what LINK (KELVARON_LINK; shared when
# not given) allows, the C library first where it needs any:
#   shared       exactly libglib-2.0 and libc
#   glib-static  libc, and nothing beyond the rest of the C library (libm,
#                the dynamic loader)
#   static       no shared library and no program interpreter
#   cmake -DBINARY=... -DREADELF=... [-DLINK=...] -P check_needed.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT LINK)
  set(LINK shared)
endif()
execute_process(COMMAND ${READELF} -d -l ${BINARY}
  OUTPUT_VARIABLE headers RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${READELF} -d -l ${BINARY} failed")
endif()
string(REGEX MATCHALL "Shared library: \\[[^]]+\\]" needed "${headers}")
# The loader looks symbols up in this order (the reason is in the build
# file).
if(needed)
  list(GET needed 0 first)
  if(NOT first STREQUAL "Shared library: [libc.so.6]")
    message(FATAL_ERROR "${BINARY} needs ${first} before libc.so.6: ${needed}")
  endif()
endif()
list(SORT needed)

if(LINK STREQUAL shared)
  set(expected "Shared library: [libc.so.6]"
               "Shared library: [libglib-2.0.so.0]")
  if(NOT needed STREQUAL expected)
    message(FATAL_ERROR "${BINARY} needs: ${needed}")
  endif()
elseif(LINK STREQUAL glib-static)
  if(NOT "Shared library: [libc.so.6]" IN_LIST needed)
    message(FATAL_ERROR "${BINARY} does not need libc.so.6: ${needed}")
  endif()
  foreach(library ${needed})
    if(NOT library MATCHES "\\[(libc\\.so|libm\\.so|ld-linux[^]]*\\.so)")
      message(FATAL_ERROR "${BINARY} needs more than the C library: ${library}")
    endif()
  endforeach()
elseif(LINK STREQUAL static)
  if(needed OR headers MATCHES "program interpreter")
    message(FATAL_ERROR "${BINARY} is not static: ${needed}")
  endif()
else()
  message(FATAL_ERROR "LINK is '${LINK}'")
endif()
message(STATUS "${LINK}, NEEDED: ${needed}")
