// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
#include "replace/source_file.h"

#include "file_error.h"
#include "replace/errors.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace {

// Whether the file open at `fd` is a mount point, a bind-mounted file say,
// which a rename cannot replace. The root of a mount on the same file
// system as its directory shows only in statx's attributes.
bool is_mount_point(int fd, int directory) {
  struct statx extended;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &extended) == 0 &&
      (extended.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0)
    return (extended.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  struct stat file, parent;
  return fstat(fd, &file) == 0 && fstat(directory, &parent) == 0 &&
         file.st_dev != parent.st_dev;
}

// Refuses, before a byte is read, a file whose replacement would not be
// the same file: anything but a regular file, a file with other names, a
// mount point.
bool check_replaceable(int fd, int directory, const update_target &target,
                       const struct stat &info, source_role role,
                       GError **error) {
  if (const char *reason = not_regular(info.st_mode)) {
    set_refusal(error, target.path, reason);
    return false;
  }
  if (info.st_nlink > 1) {
    // A previous version's other name is a way to change what an undo
    // puts back that the file's protections do not cover.
    const bool previous = role == source_role::previous_version;
    g_autofree char *reason = g_strdup_printf(
        "%s %ju hard links, and %s; remove the other names (find -samefile "
        "lists them)%s and run again",
        previous ? "the previous version has" : "it has",
        static_cast<uintmax_t>(info.st_nlink),
        previous ? "another name may have changed it"
                 : "replacing it would part them, the other names keeping the "
                   "old content",
        previous ? ", or remove it," : "");
    set_refusal(error, target.path, reason);
    return false;
  }
  if (is_mount_point(fd, directory)) {
    set_refusal(error, target.path,
                "it is a mount point, which a rename cannot replace; it could "
                "only be written in place, which this tool never does");
    return false;
  }
  return true;
}

// Bytes asked of each read: a factory file fits one.
constexpr size_t READ_CHUNK = size_t{64} * 1024;

} // namespace

bool read_all(int fd, const char *path, size_t max_size, GString *bytes,
              GError **error) {
  for (;;) {
    if (bytes->len > max_size) {
      set_too_large(error, path, max_size);
      return false;
    }
    const size_t had = bytes->len;
    g_string_set_size(bytes, had + READ_CHUNK);
    const ssize_t got = read(fd, bytes->str + had, READ_CHUNK);
    g_string_set_size(bytes,
                      had + static_cast<size_t>(std::max<ssize_t>(got, 0)));
    if (got == 0)
      return true;
    if (got < 0 && errno != EINTR) {
      set_file_error(error, errno, "failed to read", path);
      return false;
    }
  }
}

bool read_source_file(int directory, const update_target &target,
                      size_t max_size, source_file &source, GError **error,
                      source_role role) {
  source.bytes = g_string_new(nullptr);
  source.fd = -1;
  source.max_size = max_size;
  // Looked at before it is opened: opening a device can act (a watchdog
  // starts counting), and a FIFO's open can wait for a writer.
  source.exists =
      fstatat(directory, target.name, &source.info, AT_SYMLINK_NOFOLLOW) == 0;
  if (!source.exists) {
    if (errno == ENOENT)
      return true;
    set_file_error(error, errno, "failed to open", target.path);
    return false;
  }
  if (const char *reason = not_regular(source.info.st_mode)) {
    set_refusal(error, target.path, reason);
    return false;
  }
  // Everything from here on comes from this one descriptor. Without
  // blocking and without following: what the path holds now may not be
  // what was looked at.
  source.fd = openat(directory, target.name,
                     O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  // Leased before the look and the read: from here on, another program's
  // open for writing shows, and what was read is what the file held.
  if (source.fd >= 0)
    source.lease = take_read_lease(source.fd);
  if (source.fd < 0 || fstat(source.fd, &source.info) != 0) {
    set_file_error(error, errno, "failed to open", target.path);
    return false;
  }
  if (!check_replaceable(source.fd, directory, target, source.info, role,
                         error))
    return false;
  if (static_cast<uint64_t>(source.info.st_size) > max_size) {
    set_too_large(error, target.path, max_size);
    return false;
  }
  if (!read_all(source.fd, target.path, max_size, source.bytes, error))
    return false;
  digest_of({source.bytes->str, source.bytes->len}, source.digest);
  return true;
}

void clear_source_file(source_file &source) {
  if (source.fd >= 0)
    close(source.fd);
  source.fd = -1;
  if (source.bytes != nullptr)
    g_string_free(source.bytes, TRUE);
  source.bytes = nullptr;
}
