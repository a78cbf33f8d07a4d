// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
// Shared by the harnesses: the fuzz input as a file that the loader opens by
// path, without touching the disk.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

// A memory file holding `size` bytes of `data`; returns its path.
inline const char *as_data_file(const uint8_t *data, size_t size) {
  static int fd = memfd_create("kelvaron-fuzz", 0);
  static char path[64];
  if (fd < 0)
    abort();
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  if (ftruncate(fd, 0) != 0 ||
      (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)))
    abort();
  return path;
}
