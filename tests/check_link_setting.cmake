# SPDX-FileCopyrightText: The kelvaron_info authors
# SPDX-License-Identifier: MIT
# Configure refuses a KELVARON_LINK it does not know, a static link with a
# sanitizer, and a static link whose archives cannot be found, naming each
# archive with its package; the archives are hidden by ignoring the
# directory that holds GLib's.
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -DC_COMPILER=... -DCXX_COMPILER=...
#         -P check_link_setting.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK_DIR})

# configure_fails(WITH CMAKE_ARGS... SAYS TEXT...)
function(configure_fails)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "" "WITH;SAYS")
  file(REMOVE_RECURSE ${WORK_DIR})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}
            -DCMAKE_C_COMPILER=${C_COMPILER}
            -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DBUILD_TESTING=OFF
            ${arg_WITH}
    RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE error)
  string(REGEX REPLACE "[ \n]+" " " error "${error}")
  if(status EQUAL 0)
    message(FATAL_ERROR "configure with ${arg_WITH} succeeded")
  endif()
  foreach(text ${arg_SAYS})
    string(FIND "${error}" "${text}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "configure with ${arg_WITH} failed without saying "
                          "'${text}':\n${error}")
    endif()
  endforeach()
endfunction()

configure_fails(WITH -DKELVARON_LINK=dynamic
  SAYS "KELVARON_LINK is 'dynamic': use shared, glib-static or static")
# Only the whole word: a setting that merely holds one is refused too.
foreach(setting static2 xshared)
  configure_fails(WITH -DKELVARON_LINK=${setting}
    SAYS "KELVARON_LINK is '${setting}': use shared, glib-static or static")
endforeach()
foreach(sanitizer SANITIZE FUZZ)
  configure_fails(WITH -DKELVARON_LINK=static -DKELVARON_${sanitizer}=ON
    SAYS "KELVARON_LINK=static cannot link the sanitizers' runtime: use shared or glib-static")
endforeach()

execute_process(COMMAND ${C_COMPILER} -print-file-name=libglib-2.0.a
  OUTPUT_VARIABLE archive OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT IS_ABSOLUTE "${archive}")
  message(FATAL_ERROR "${C_COMPILER} finds no libglib-2.0.a")
endif()
# The directory by each of its names (/lib is /usr/lib on a merged /usr).
get_filename_component(directory ${archive} DIRECTORY)
file(REAL_PATH ${directory} directory)
string(REGEX REPLACE "^/usr/" "/" other_name ${directory})
set(ignore ${WORK_DIR}-ignore.cmake)
file(WRITE ${ignore}
  "set(CMAKE_IGNORE_PATH \"${directory};${other_name}\" CACHE STRING \"\")\n")
configure_fails(WITH -DKELVARON_LINK=glib-static -C ${ignore}
  SAYS "libglib-2.0.a (libglib2.0-dev)" "libpcre2-8.a (libpcre2-dev)"
       "Install the packages named")
file(REMOVE_RECURSE ${WORK_DIR} ${ignore})
