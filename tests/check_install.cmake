# SPDX-FileCopyrightText: The kelvaron_info authors
# SPDX-License-Identifier: MIT
# Installs BUILD_DIR into a scratch DESTDIR and checks the installed tree:
# each of PROGRAMS with its man page and bash completion, and the fleet
# scripts, where an image expects them; the tool runs, and no path of the
# build machine is left in any installed file.
set(destdir ${BUILD_DIR}/install-check)
file(REMOVE_RECURSE ${destdir})
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${destdir}
          ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix /usr
  RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "install into DESTDIR failed")
endif()

set(binary ${destdir}/usr/bin/kelvaron_info)
set(man_page ${destdir}/usr/share/man/man1/kelvaron_info.1)
set(contrib ${destdir}/usr/share/kelvaron_info/contrib)
set(programs_installed "")
string(REPLACE "|" ";" programs "${PROGRAMS}")
foreach(program ${programs})
  list(APPEND programs_installed ${destdir}/usr/bin/${program}
       ${destdir}/usr/share/man/man1/${program}.1
       ${destdir}/usr/share/bash-completion/completions/${program})
endforeach()
foreach(installed ${programs_installed}
        ${contrib}/prometheus/kelvaron_info_collector
        ${contrib}/prometheus/kelvaron_info.rules.yml
        ${contrib}/ansible/kelvaron_info.fact
        ${contrib}/ansible/kelvaron_info.yml
        ${destdir}/usr/share/man/man5/kelvaron_file.5
        ${destdir}/usr/share/doc/kelvaron_info/examples/Kelvaron.txt
        ${destdir}/usr/lib/systemd/system/kelvaron-info-collector.service
        ${destdir}/usr/lib/systemd/system/kelvaron-info-collector.path
        ${destdir}/usr/lib/systemd/system/kelvaron-info-collector.timer)
  if(NOT EXISTS ${installed})
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()

file(READ ${man_page} man_text)
string(FIND "${man_text}" "${DEFAULT_FILE}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "man page does not name ${DEFAULT_FILE}")
endif()

string(REPLACE "|" ";" emulator "${EMULATOR}")
execute_process(COMMAND ${emulator} ${binary} -H ${SAMPLE} -o raw hwid
  OUTPUT_VARIABLE output RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT output STREQUAL "KV-HW-2041-A3")
  message(FATAL_ERROR "installed binary gave status ${status}: '${output}'")
endif()

# A sanitizer's runtime records the paths of the sources; such a build is
# never shipped.
file(GLOB_RECURSE installed_files ${destdir}/*)
if(SANITIZED)
  set(installed_files "")
endif()
foreach(installed ${installed_files})
  file(STRINGS ${installed} texts)
  foreach(build_path ${SOURCE_DIR} ${BUILD_DIR})
    string(FIND "${texts}" "${build_path}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "${installed} holds the build path ${build_path}")
    endif()
  endforeach()
endforeach()
file(REMOVE_RECURSE ${destdir})

# Each component alone installs exactly its own files: an image can take the
# reader without the writer.
set(completions usr/share/bash-completion/completions)
set(reader_files usr/bin/kelvaron_info usr/share/man/man1/kelvaron_info.1
    ${completions}/kelvaron_info usr/share/man/man5/kelvaron_file.5
    usr/share/doc/kelvaron_info/examples/Kelvaron.txt)
set(checker_files usr/bin/kelvaron_check usr/share/man/man1/kelvaron_check.1
    ${completions}/kelvaron_check)
set(writer_files usr/bin/kelvaron_set usr/share/man/man1/kelvaron_set.1
    ${completions}/kelvaron_set)
set(fleet_files
    usr/lib/systemd/system/kelvaron-info-collector.service
    usr/lib/systemd/system/kelvaron-info-collector.path
    usr/lib/systemd/system/kelvaron-info-collector.timer
    usr/share/kelvaron_info/contrib/ansible/kelvaron_info.fact
    usr/share/kelvaron_info/contrib/ansible/kelvaron_info.yml
    usr/share/kelvaron_info/contrib/prometheus/kelvaron_info_collector
    usr/share/kelvaron_info/contrib/prometheus/kelvaron_info.rules.yml)
foreach(component reader checker writer fleet)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${destdir}
            ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix /usr
            --component ${component}
    RESULT_VARIABLE status OUTPUT_QUIET)
  file(GLOB_RECURSE found RELATIVE ${destdir} ${destdir}/*)
  list(SORT found)
  set(expected ${${component}_files})
  list(SORT expected)
  if(NOT status EQUAL 0 OR NOT found STREQUAL expected)
    message(FATAL_ERROR "component ${component} (status ${status}) "
                        "installs ${found}, not ${expected}")
  endif()
  file(REMOVE_RECURSE ${destdir})
endforeach()
