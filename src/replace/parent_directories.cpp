// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
#include "replace/parent_directories.h"

#include "file_error.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Flushes the directory `path`, whose new entry must survive a power cut.
bool flush_directory(const char *path) {
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return false;
  const bool flushed = fsync(fd) == 0;
  const int saved = errno;
  close(fd);
  errno = saved;
  return flushed;
}

} // namespace

bool make_parent_directories(const char *path, GError **error) {
  g_autofree char *directory = g_path_get_dirname(path);
  // Each prefix of the directory, from the top: "a", "a/b", "a/b/c".
  for (char *end = directory + 1;; ++end) {
    if (*end != '/' && *end != '\0')
      continue;
    const char kept = *end;
    *end = '\0';
    // 0777: the umask and a default ACL take from it what they would take
    // from mkdir -p's.
    if (mkdir(directory, 0777) == 0) {
      g_autofree char *parent = g_path_get_dirname(directory);
      if (!flush_directory(parent)) {
        set_file_error(error, errno, "failed to flush the directory of",
                       directory);
        return false;
      }
    } else if (errno != EEXIST) {
      set_file_error(error, errno, "failed to create the directory", directory);
      return false;
    }
    *end = kept;
    if (kept == '\0')
      return true;
  }
}
