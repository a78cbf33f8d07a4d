# SPDX-FileCopyrightText: The kelvaron_info authors
# SPDX-License-Identifier: MIT
# Fails unless the latest entry of CHANGELOG (debian/changelog, which the
# source package takes its version from) names VERSION, the one project()
# sets.
cmake_minimum_required(VERSION 3.25)
file(STRINGS ${CHANGELOG} first LIMIT_COUNT 1)
if(NOT first MATCHES "^kelvaron-info \\(([^)]+)\\) ")
  message(FATAL_ERROR "${CHANGELOG} starts with: ${first}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL VERSION)
  message(FATAL_ERROR "debian/changelog says ${CMAKE_MATCH_1}, project() "
                      "says ${VERSION}")
endif()
