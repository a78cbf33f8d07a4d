# SPDX-FileCopyrightText: The kelvaron_info authors
# SPDX-License-Identifier: MIT
# Runs a static program's success path in a root that holds nothing but the
# program and a copy of the sample, as in an initramfs: natively in a
# chroot, under an emulator with an empty directory as its library prefix
# (qemu-arm -L). Fails unless it behaves as it does on this machine (the
# same output, status and resulting file) and its system calls reach no
# user database (glibc's NSS reads /etc/nsswitch.conf, asks nscd, loads
# libnss_*.so), nor any other file under /etc or any shared library.
#   cmake -DBINARY=... -DPROGRAM=kelvaron_info -DSAMPLE=... -DSCRATCH=...
#         [-DEMULATOR=qemu-arm] [-DCHROOT=... -DSTRACE=...]
#         -P check_empty_root.cmake
# Prints "SKIP: ..." and passes where it cannot run (natively, without root,
# chroot or strace).
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" emulator "${EMULATOR}")
set(data Kelvaron.txt)
if(PROGRAM STREQUAL kelvaron_info)
  set(arguments -H ${data} -o full hwid boardid mac productiondate)
elseif(PROGRAM STREQUAL kelvaron_check)
  set(arguments -H ${data})
elseif(PROGRAM STREQUAL kelvaron_set)
  set(arguments -H ${data} 1=FSN19051400999 -r mac)
else()
  message(FATAL_ERROR "no success path known for ${PROGRAM}")
endif()

if(NOT emulator)
  execute_process(COMMAND id -u OUTPUT_VARIABLE uid
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT uid STREQUAL 0 OR NOT CHROOT OR NOT STRACE)
    message("SKIP: the chroot needs root, chroot and strace")
    return()
  endif()
endif()

# Both runs read the file by a relative name, so that what they print is the
# same; the chroot starts its program in the new root.
file(REMOVE_RECURSE ${SCRATCH})
set(here ${SCRATCH}/here)
set(root ${SCRATCH}/root)
set(trace ${SCRATCH}/trace)
file(MAKE_DIRECTORY ${here} ${root} ${SCRATCH}/no-libraries)
file(COPY_FILE ${SAMPLE} ${here}/${data})
file(COPY_FILE ${SAMPLE} ${root}/${data})
file(COPY_FILE ${BINARY} ${root}/${PROGRAM})
file(CHMOD ${root}/${PROGRAM} PERMISSIONS OWNER_READ OWNER_EXECUTE)

execute_process(COMMAND ${emulator} ${BINARY} ${arguments}
  WORKING_DIRECTORY ${here}
  OUTPUT_VARIABLE expected_output ERROR_VARIABLE expected_error
  RESULT_VARIABLE expected_status)
if(NOT expected_status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} ${arguments} fails even here "
                      "(${expected_status}): ${expected_error}")
endif()

if(emulator)
  set(command ${emulator} -L ${SCRATCH}/no-libraries -strace -D ${trace}
      ./${PROGRAM} ${arguments})
else()
  set(command ${STRACE} -f -qq -e trace=%file,%network -o ${trace}
      ${CHROOT} ${root} /${PROGRAM} ${arguments})
endif()
execute_process(COMMAND ${command}
  WORKING_DIRECTORY ${root}
  OUTPUT_VARIABLE output ERROR_VARIABLE error RESULT_VARIABLE status)
if(NOT status STREQUAL expected_status OR NOT output STREQUAL expected_output
   OR NOT error STREQUAL expected_error)
  message(FATAL_ERROR "in the empty root, ${PROGRAM} ${arguments} gave "
    "status ${status}, output:\n${output}\nerror:\n${error}\n"
    "where here it gave status ${expected_status}, output:\n"
    "${expected_output}\nerror:\n${expected_error}")
endif()
file(READ ${here}/${data} expected_file HEX)
file(READ ${root}/${data} file_read HEX)
if(NOT file_read STREQUAL expected_file)
  message(FATAL_ERROR "in the empty root, ${PROGRAM} wrote another file")
endif()

# The trace of the program alone: strace sees chroot's own start first.
file(READ ${trace} calls)
if(NOT emulator)
  string(FIND "${calls}" "execve(\"/${PROGRAM}\"" start)
  if(start EQUAL -1)
    message(FATAL_ERROR "no execve of /${PROGRAM} in the trace:\n${calls}")
  endif()
  string(SUBSTRING "${calls}" ${start} -1 calls)
endif()
if(NOT calls MATCHES "[\"/]${data}\"")
  message(FATAL_ERROR "the trace does not show the data file opened:\n"
                      "${calls}")
endif()
string(REGEX MATCHALL "[^\n]*(\"/etc/|\\.so[.\"]|nscd)[^\n]*" reached
       "${calls}")
if(reached)
  list(JOIN reached "\n" reached)
  message(FATAL_ERROR "${PROGRAM} reached for the system's configuration or "
                      "shared libraries:\n${reached}")
endif()
message(STATUS "${PROGRAM}: same result in a root of its own, no NSS")
