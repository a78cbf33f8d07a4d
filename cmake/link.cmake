# SPDX-FileCopyrightText: The kelvaron_info authors
# SPDX-License-Identifier: MIT
# How the programs link GLib, chosen with KELVARON_LINK:
#   shared       GLib and the C library as shared libraries (the default,
#                and what the Debian packages ship)
#   glib-static  GLib and its private dependencies linked in from their
#                static archives, the C library shared; still PIE
#   static       no shared library at all: for an initramfs or an image
#                without shared libraries. A static PIE where the toolchain
#                can make one.
# Gives kelvaron_glib, the GLib that kelvaron_core links, and
# kelvaron_link_like_programs(TARGET), which links TARGET as the programs
# are linked.
set(KELVARON_LINK shared CACHE STRING
    "How the programs link GLib: shared, glib-static or static")
set_property(CACHE KELVARON_LINK PROPERTY STRINGS shared glib-static static)
if(NOT KELVARON_LINK MATCHES "^(shared|glib-static|static)$")
  message(FATAL_ERROR "KELVARON_LINK is '${KELVARON_LINK}': "
                      "use shared, glib-static or static")
endif()
if(KELVARON_LINK STREQUAL static AND (KELVARON_SANITIZE OR KELVARON_FUZZ))
  message(FATAL_ERROR "KELVARON_LINK=static cannot link the sanitizers' "
                      "runtime: use shared or glib-static")
endif()

add_library(kelvaron_glib INTERFACE)
if(KELVARON_LINK STREQUAL shared)
  target_link_libraries(kelvaron_glib INTERFACE PkgConfig::GLIB)
  function(kelvaron_link_like_programs target)
  endfunction()
  return()
endif()

# The Debian package that holds each archive, for the message when one is
# missing; a cross build names the target's architecture.
set(archive_package_glib-2.0 libglib2.0-dev)
set(archive_package_pcre2-8 libpcre2-dev)
set(archive_package_c libc6-dev)
set(archive_package_m libc6-dev)
set(package_arch "")
if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE)
  find_program(DPKG_ARCHITECTURE dpkg-architecture)
  if(DPKG_ARCHITECTURE)
    execute_process(
      COMMAND ${DPKG_ARCHITECTURE} -t ${CMAKE_LIBRARY_ARCHITECTURE}
              -qDEB_HOST_ARCH
      OUTPUT_VARIABLE package_arch OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_QUIET)
    if(package_arch)
      set(package_arch :${package_arch})
    endif()
  endif()
endif()

# The C library's own parts are linked by name, so that they stay shared
# under glib-static; everything else GLib needs is linked from its archive,
# found where pkg-config and the compiler look, so that a missing one fails
# here rather than as a link error. The compiler driver adds libc itself.
set(c_library_parts c m pthread dl rt)
set(libraries ${GLIB_STATIC_LIBRARIES})
if(KELVARON_LINK STREQUAL static)
  list(APPEND libraries c)
endif()
set(missing "")
foreach(library ${libraries})
  find_library(archive NAMES lib${library}.a NO_CACHE
    HINTS ${GLIB_STATIC_LIBRARY_DIRS} ${CMAKE_C_IMPLICIT_LINK_DIRECTORIES})
  if(archive AND NOT library IN_LIST c_library_parts)
    target_link_libraries(kelvaron_glib INTERFACE ${archive})
  elseif(NOT archive AND (KELVARON_LINK STREQUAL static OR
                          NOT library IN_LIST c_library_parts))
    if(archive_package_${library})
      set(package ${archive_package_${library}}${package_arch})
    else()
      set(package "the development package of lib${library}")
    endif()
    list(APPEND missing "lib${library}.a (${package})")
  elseif(NOT library STREQUAL c)
    target_link_libraries(kelvaron_glib INTERFACE ${library})
  endif()
  unset(archive)
endforeach()
if(missing)
  list(JOIN missing ", " missing)
  message(FATAL_ERROR "KELVARON_LINK=${KELVARON_LINK} links these static "
                      "archives, which are not installed: ${missing}. "
                      "Install the packages named, or use KELVARON_LINK=shared.")
endif()
target_include_directories(kelvaron_glib INTERFACE ${GLIB_STATIC_INCLUDE_DIRS})
target_compile_options(kelvaron_glib INTERFACE ${GLIB_STATIC_CFLAGS_OTHER})
target_link_options(kelvaron_glib INTERFACE ${GLIB_STATIC_LDFLAGS_OTHER})

# Position-independent code throughout, so that the programs are PIE
# whatever the toolchain's default. Debian's armhf C library has no static
# PIE start file (rcrt1.o), so its static program is an ordinary static
# executable at a fixed address.
include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(program_pie ON)
set(program_link_options "")
if(KELVARON_LINK STREQUAL static)
  include(CheckLinkerFlag)
  check_linker_flag(C -static-pie KELVARON_HAVE_STATIC_PIE)
  if(KELVARON_HAVE_STATIC_PIE)
    # CMake's -pie for a PIE target would make it dynamic again.
    set(program_pie "")
    set(program_link_options -static-pie)
  else()
    set(program_pie OFF)
    set(program_link_options -static)
    message(STATUS "KELVARON_LINK=static: this toolchain cannot make a "
                   "static PIE; the programs are static at a fixed address")
  endif()
endif()

function(kelvaron_link_like_programs target)
  set_property(TARGET ${target} PROPERTY
    POSITION_INDEPENDENT_CODE ${program_pie})
  if(NOT program_pie STREQUAL OFF)
    target_compile_options(${target} PRIVATE -fPIE)
  endif()
  target_link_options(${target} PRIVATE ${program_link_options})
endfunction()
