# SPDX-FileCopyrightText: The kelvaron_info authors
# SPDX-License-Identifier: MIT
# Builds the tool alone into BUILD_DIR, reading BUILD_DIR/Kelvaron.txt by
# default, for the tests of the scripts that take no data-file option.
cmake_minimum_required(VERSION 3.25)
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BUILD_DIR}
          -DBUILD_TESTING=OFF -DKELVARON_DEFAULT_FILE=${BUILD_DIR}/Kelvaron.txt
          -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
  RESULT_VARIABLE status OUTPUT_QUIET)
if(status EQUAL 0)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR}
                  RESULT_VARIABLE status OUTPUT_QUIET)
endif()
if(NOT status EQUAL 0)
  message(FATAL_ERROR "building the tool into ${BUILD_DIR} failed")
endif()
