# SPDX-FileCopyrightText: The kelvaron_info authors
# SPDX-License-Identifier: MIT
# Holds the image recipes in contrib/ to the build they package, which
# neither build system can run here: the components are the build's; the
# Yocto recipe's FILES list each component's files exactly as the install
# manifest of BUILD_DIR gives them, its directory variables read as the
# build's install directories; the Buildroot package's install commands,
# run by make with each option alone, install exactly the reader and that
# option's component; versions and licence checksums are the tree's.
set(components reader checker writer fleet ptest)

# Every component the build installs is one the kit maps.
file(GLOB_RECURSE install_scripts ${BUILD_DIR}/cmake_install.cmake)
set(built_components "")
foreach(script ${install_scripts})
  file(STRINGS ${script} lines REGEX "CMAKE_INSTALL_COMPONENT STREQUAL")
  string(REGEX MATCHALL "STREQUAL \"[^\"]+\"" found "${lines}")
  string(REGEX REPLACE "STREQUAL \"([^\"]+)\"" "\\1" found "${found}")
  list(APPEND built_components ${found})
endforeach()
list(REMOVE_DUPLICATES built_components)
list(SORT built_components)
set(expected_components ${components})
list(SORT expected_components)
if(NOT built_components STREQUAL expected_components)
  message(FATAL_ERROR "the build installs the components "
                      "${built_components}, the kit maps ${components}")
endif()

# The install manifest of each component alone, at the build's prefix.
set(scratch ${WORK_DIR}/manifest)
foreach(component ${components})
  file(REMOVE_RECURSE ${scratch})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${scratch}
            ${CMAKE_COMMAND} --install ${BUILD_DIR} --component ${component}
    RESULT_VARIABLE status OUTPUT_QUIET)
  file(STRINGS ${BUILD_DIR}/install_manifest_${component}.txt
       manifest_${component})
  list(SORT manifest_${component})
  if(NOT status EQUAL 0 OR NOT manifest_${component})
    message(FATAL_ERROR "installing ${component} gave status ${status} "
                        "and the manifest '${manifest_${component}}'")
  endif()
endforeach()
file(REMOVE_RECURSE ${scratch})

function(expect_same what found expected)
  list(SORT found)
  if(NOT found STREQUAL expected)
    set(missing ${expected})
    list(REMOVE_ITEM missing ${found})
    set(extra ${found})
    list(REMOVE_ITEM extra ${expected})
    message(FATAL_ERROR "${what}: not listed '${missing}', not installed "
                        "'${extra}'")
  endif()
endfunction()

file(MD5 ${SOURCE_DIR}/LICENSE license_md5)
file(SHA256 ${SOURCE_DIR}/LICENSE license_sha256)

# Yocto: a value is what follows NAME = or NAME ??= in double quotes, its
# continuation lines joined.
file(READ ${SOURCE_DIR}/contrib/yocto/kelvaron-info.bb recipe)
string(REPLACE "\\\n" " " recipe "${recipe}")
string(REPLACE ";" "\\;" recipe "${recipe}")
string(REPLACE "\n" ";" recipe_lines "${recipe}")
set(yocto_PN kelvaron-info)
set(yocto_prefix ${PREFIX})
set(yocto_bindir ${PREFIX}/${BINDIR})
set(yocto_datadir ${PREFIX}/${DATAROOTDIR})
set(yocto_mandir ${PREFIX}/${MANDIR})
set(yocto_docdir ${PREFIX}/${DATAROOTDIR}/doc)
set(yocto_libdir ${PREFIX}/${LIBDIR})
if(IS_ABSOLUTE ${UNIT_DIR})
  set(yocto_systemd_system_unitdir ${UNIT_DIR})
else()
  set(yocto_systemd_system_unitdir ${PREFIX}/${UNIT_DIR})
endif()
function(yocto_expand text out)
  while(text MATCHES "\\$\\{([A-Za-z_]+)\\}")
    set(name ${CMAKE_MATCH_1})
    if(NOT DEFINED yocto_${name})
      message(FATAL_ERROR "the recipe's \${${name}} is not known here")
    endif()
    string(REPLACE "\${${name}}" "${yocto_${name}}" text "${text}")
  endwhile()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
set(files_of_package "")
foreach(line ${recipe_lines})
  if(line MATCHES "^([A-Z_]+) \\??\\??= \"([^\"]*)\"$")
    set(yocto_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
  elseif(line MATCHES "^FILES:([^ ]+) = \"([^\"]*)\"$")
    set(value "${CMAKE_MATCH_2}")
    yocto_expand("${CMAKE_MATCH_1}" package)
    yocto_expand("${value}" value)
    separate_arguments(value UNIX_COMMAND "${value}")
    set(yocto_files_${package} ${value})
  endif()
endforeach()
set(package_reader ${yocto_PN})
set(package_checker kelvaron-check)
set(package_writer kelvaron-set)
set(package_fleet kelvaron-info-fleet)
set(package_ptest ${yocto_PN}-ptest)
foreach(component ${components})
  expect_same("Yocto's FILES:${package_${component}} against ${component}"
              "${yocto_files_${package_${component}}}"
              "${manifest_${component}}")
endforeach()
if(NOT yocto_PV STREQUAL VERSION)
  message(FATAL_ERROR "the Yocto recipe's PV is '${yocto_PV}', not ${VERSION}")
endif()
if(NOT recipe MATCHES "LIC_FILES_CHKSUM = \"file://LICENSE\\\\;md5=${license_md5}\"")
  message(FATAL_ERROR "the Yocto recipe's LICENSE checksum is not ${license_md5}")
endif()

# Buildroot: the package's .mk, with what Buildroot would define around it.
set(buildroot ${SOURCE_DIR}/contrib/buildroot/kelvaron-info)
set(harness ${WORK_DIR}/buildroot.mk)
file(WRITE ${harness} "
qstrip = $(strip $(subst \",,$(1)))
define sep


endef
BR2_CMAKE := ${CMAKE_COMMAND}
KELVARON_INFO_BUILDDIR := ${BUILD_DIR}
include ${buildroot}/kelvaron-info.mk
install: ; $(KELVARON_INFO_INSTALL_TARGET_CMDS)
")
file(READ ${buildroot}/Config.in config)
set(option_checker CHECK)
set(option_writer SET)
set(option_fleet FLEET)
set(option_ptest PTEST)
foreach(component "" checker writer fleet ptest)
  set(target ${WORK_DIR}/buildroot-target)
  file(REMOVE_RECURSE ${target})
  set(option "")
  set(expected ${manifest_reader})
  if(component)
    set(option BR2_PACKAGE_KELVARON_INFO_${option_${component}})
    if(NOT config MATCHES "\nconfig ${option}\n")
      message(FATAL_ERROR "Buildroot's Config.in has no ${option}")
    endif()
    set(option ${option}=y)
    list(APPEND expected ${manifest_${component}})
    list(SORT expected)
  endif()
  execute_process(COMMAND ${MAKE} -s -f ${harness} install
                          TARGET_DIR=${target} ${option}
    RESULT_VARIABLE status)
  file(GLOB_RECURSE installed RELATIVE ${target} ${target}/*)
  list(TRANSFORM installed PREPEND /)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "Buildroot's install with '${option}' failed")
  endif()
  expect_same("Buildroot's install with '${option}'" "${installed}"
              "${expected}")
endforeach()
file(REMOVE_RECURSE ${target})
file(STRINGS ${buildroot}/kelvaron-info.mk version_line
     REGEX "^KELVARON_INFO_VERSION = ")
if(NOT version_line STREQUAL "KELVARON_INFO_VERSION = ${VERSION}")
  message(FATAL_ERROR "Buildroot's '${version_line}' is not ${VERSION}")
endif()
file(READ ${buildroot}/kelvaron-info.hash hashes)
if(NOT hashes MATCHES "\nsha256  ${license_sha256}  LICENSE\n")
  message(FATAL_ERROR "Buildroot's hash of LICENSE is not ${license_sha256}")
endif()
