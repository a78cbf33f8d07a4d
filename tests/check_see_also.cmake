# SPDX-FileCopyrightText: The kelvaron_info authors
# SPDX-License-Identifier: MIT
# Each manual page's SEE ALSO section names every other page of the tool,
# so that a reader of any one of them finds the rest.
#   cmake "-DPAGES=.../kelvaron_info.1;...;.../kelvaron_file.5"
#         -P check_see_also.cmake
cmake_minimum_required(VERSION 3.25)
set(references)
foreach(page ${PAGES})
  get_filename_component(file ${page} NAME)
  string(REGEX REPLACE "\\.([1-9])$" " \\1" reference ${file})
  list(APPEND references ${reference})
endforeach()
foreach(page ${PAGES})
  file(READ ${page} text)
  if(NOT text MATCHES "\n\\.Sh SEE ALSO\n(.*)$")
    message(FATAL_ERROR "${page} has no SEE ALSO section")
  endif()
  # Up to the next section.
  string(REGEX REPLACE "\n\\.Sh .*" "" see_also "${CMAKE_MATCH_1}")
  get_filename_component(file ${page} NAME)
  foreach(reference ${references})
    string(REGEX REPLACE " " "." own ${reference})
    if(NOT own STREQUAL file AND
       NOT see_also MATCHES "(^|\n)\\.Xr ${reference}( ,)?(\n|$)")
      message(FATAL_ERROR
              "the SEE ALSO of ${file} does not name ${reference}:\n${see_also}")
    endif()
  endforeach()
endforeach()
