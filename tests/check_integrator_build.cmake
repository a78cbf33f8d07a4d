# SPDX-FileCopyrightText: The kelvaron_info authors
# SPDX-License-Identifier: MIT
#
# Builds the programs as an integrator would and checks that the build obeys:
# - with debug information and hardening flags (-D_GLIBCXX_ASSERTIONS, and
#   -fhardened where the compiler has it), two build directories give
#   identical binaries, neither directory (nor the source tree) appears in
#   them, and they need only GLib and the C library;
# - with no build type, or None, the caller's optimisation flag is the one
#   in effect;
# - a chosen completion directory and CMAKE_INSTALL_LIBDIR are where the
#   install puts the completion and the ptest suite.
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -DC_COMPILER=... -DCXX_COMPILER=...
#         -DREADELF=... -DPROGRAMS=a|b -P check_integrator_build.cmake
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" programs "${PROGRAMS}")
file(REMOVE_RECURSE ${WORK_DIR})

function(build dir)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${dir}
            -DCMAKE_C_COMPILER=${C_COMPILER}
            -DCMAKE_CXX_COMPILER=${CXX_COMPILER} ${ARGN}
    RESULT_VARIABLE status OUTPUT_QUIET)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "configuring ${dir} failed")
  endif()
endfunction()
function(compile dir)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${dir} ${ARGN}
    RESULT_VARIABLE status OUTPUT_QUIET)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "building ${dir} failed")
  endif()
endfunction()

set(hardening -D_GLIBCXX_ASSERTIONS)
execute_process(COMMAND ${CXX_COMPILER} -fhardened -x c++ -E /dev/null
  RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
if(status EQUAL 0)
  list(APPEND hardening -fhardened)
endif()
list(JOIN hardening " " hardening)
set(first ${WORK_DIR}/debug-a)
set(second ${WORK_DIR}/another/debug-build-b)
foreach(dir ${first} ${second})
  build(${dir} -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
        "-DCMAKE_CXX_FLAGS=${hardening}")
  compile(${dir})
endforeach()
foreach(program ${programs})
  file(SHA256 ${first}/${program} first_hash)
  file(SHA256 ${second}/${program} second_hash)
  if(NOT first_hash STREQUAL second_hash)
    message(FATAL_ERROR "${program} differs between two build directories")
  endif()
  file(STRINGS ${second}/${program} texts)
  foreach(path ${second} ${SOURCE_DIR} ${WORK_DIR})
    string(FIND "${texts}" "${path}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "${program} holds the build path ${path}")
    endif()
  endforeach()
  execute_process(COMMAND ${CMAKE_COMMAND} -DBINARY=${second}/${program}
            -DREADELF=${READELF}
            -P ${CMAKE_CURRENT_LIST_DIR}/check_needed.cmake
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${program}, built with ${hardening}, needs more "
                        "than GLib and the C library")
  endif()
endforeach()

# The last -O flag of the tool's compile command.
function(optimisation dir result)
  file(READ ${dir}/compile_commands.json commands)
  string(JSON count LENGTH "${commands}")
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON file GET "${commands}" ${i} file)
    if(file MATCHES "src/kelvaron_info\\.cpp$")
      string(JSON command GET "${commands}" ${i} command)
    endif()
  endforeach()
  string(REGEX MATCHALL "(^| )-O[^ ]*" flags "${command}")
  list(POP_BACK flags flag)
  string(STRIP "${flag}" flag)
  set(${result} "${flag}" PARENT_SCOPE)
endfunction()
set(chosen ${WORK_DIR}/chosen)
build(${chosen} -DCMAKE_CXX_FLAGS=-Os -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
      -DKELVARON_COMPLETIONS_DIR=share/chosen-completions
      -DCMAKE_INSTALL_LIBDIR=lib64)
build(${WORK_DIR}/none -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS=-O1
      -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DBUILD_TESTING=OFF)
optimisation(${chosen} empty_type)
optimisation(${WORK_DIR}/none none_type)
if(NOT empty_type STREQUAL "-Os" OR NOT none_type STREQUAL "-O1")
  message(FATAL_ERROR "the caller's -Os and -O1 gave ${empty_type} (no "
                      "build type) and ${none_type} (None)")
endif()

set(targets "")
foreach(program ${programs})
  list(APPEND targets ${program} ${program}_test)
endforeach()
compile(${chosen} --target ${targets})
set(destdir ${WORK_DIR}/root)
include(${CMAKE_CURRENT_LIST_DIR}/install_tree.cmake)
install_tree(${chosen} ${destdir})
foreach(installed share/chosen-completions/kelvaron_info
        lib64/kelvaron_info/ptest/run-ptest)
  if(NOT EXISTS ${destdir}/usr/${installed})
    message(FATAL_ERROR "not installed: /usr/${installed}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
