// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
#include "file_flush.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

// Holds a descriptor just for one fsync and closes it whether or not that succeeds.
bool flush_by_name(int directory, const char *name, int flags) {
  const int fd = openat(directory, name, flags | O_CLOEXEC);
  if (fd < 0)
    return false;
  const bool flushed = fsync(fd) == 0;
  // A close that fails would overwrite the errno fsync set.
  const int errnum = errno;
  close(fd);
  errno = errnum;
  return flushed;
}
