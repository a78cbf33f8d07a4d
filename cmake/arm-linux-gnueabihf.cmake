# SPDX-FileCopyrightText: The kelvaron_info authors
# SPDX-License-Identifier: MIT
# Cross build for 32-bit Arm (hard float) with Debian's cross compiler and the
# armhf libraries of dpkg's multiarch (libglib2.0-dev:armhf).
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(KELVARON_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${KELVARON_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KELVARON_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${KELVARON_TRIPLET})

# Programs come from the build machine; libraries, headers and packages from
# the cross sysroot or the armhf multiarch directories, never the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${KELVARON_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# pkg-config must describe the Arm GLib, not the build machine's.
set(ENV{PKG_CONFIG_LIBDIR}
    /usr/lib/${KELVARON_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# ctest runs the Arm test programs, and they run the Arm tool, under qemu.
# The programs find their loader and libraries in the armhf multiarch
# directories, where libglib2.0-0:armhf brings libc6:armhf. Pointing qemu at
# the cross compiler's own copy instead (-L /usr/arm-linux-gnueabihf) makes
# qemu 7.2 crash every child of fork(), and the tests fork.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
