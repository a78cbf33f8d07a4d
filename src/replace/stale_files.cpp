// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
#include "replace/stale_files.h"

#include "replace/file_identity.h"
#include "replace/names.h"
#include "replace/written_record.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A temporary a killed run left, and the digest of its bytes: "" where it
// is no regular file, or cannot be read whole.
struct stale_file {
  const char *name;
  char digest[DIGEST_SIZE] = "";
};

void read_digest(int directory, size_t max_size, stale_file &file) {
  const int fd = openat(directory, file.name,
                        O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return;
  struct stat info;
  g_autoptr(GString) bytes = g_string_new(nullptr);
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
      read_all(fd, file.name, max_size, bytes, nullptr))
    digest_of({bytes->str, bytes->len}, file.digest);
  close(fd);
}

bool is(const stale_file &file, const char *digest) {
  return digest[0] != '\0' && strcmp(file.digest, digest) == 0;
}

// Which of `files` is the previous version to keep, or -1: where the file
// is what the record says the last write left, the file it replaced;
// where that write never went in (the file is still the one it replaced),
// the previous version it set aside, which is neither of the two, or, for
// an undo, whose new version is the previous one's bytes, a copy of them.
// Only into a name that is free: a write that never got as far as setting
// the previous version aside left it in place.
int previous_version_among(const stale_file *files, guint count,
                           const written_record &record, const char *file,
                           bool previous_free) {
  if (strcmp(file, record.left) == 0) {
    for (guint i = 0; i < count; ++i) {
      if (is(files[i], record.replaced))
        return static_cast<int>(i);
    }
    return -1;
  }
  if (!previous_free || record.replaced[0] == '\0' ||
      strcmp(file, record.replaced) != 0)
    return -1;
  int copy = -1;
  for (guint i = 0; i < count; ++i) {
    if (files[i].digest[0] == '\0' || is(files[i], record.replaced))
      continue;
    if (!is(files[i], record.left))
      return static_cast<int>(i);
    copy = static_cast<int>(i);
  }
  return copy;
}

// Makes the stale file `name` the previous version: readable by its owner
// alone first (where the file system keeps modes), then renamed, never
// over another. One whose name is taken by then is the previous version's
// copy, and goes; one that cannot be narrowed stays, for a person.
void keep_as_previous(int directory, const char *name, const char *previous,
                      bool fat) {
  const int fd = openat(directory, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat info;
  const bool narrowed = fd >= 0 && fstat(fd, &info) == 0 &&
                        narrow_to_previous_version(fd, info.st_mode, fat);
  if (fd >= 0)
    close(fd);
  if (narrowed && rename_without_replacing(directory, name, previous) ==
                      race_outcome::changed)
    unlinkat(directory, name, 0);
}

} // namespace

void sweep_stale_files(int directory, const update_target &target,
                       const source_file &source) {
  g_autoptr(GPtrArray) names = list_temporaries(directory, target);
  if (names->len == 0)
    return;
  g_autofree char *previous = previous_name(target);
  written_record record;
  int keep = -1;
  g_autoptr(GArray) read =
      g_array_sized_new(FALSE, TRUE, sizeof(stale_file), names->len);
  g_array_set_size(read, names->len);
  auto *files = reinterpret_cast<stale_file *>(read->data);
  if (source.exists && previous != nullptr &&
      read_written_record(directory, target, source.info.st_uid, record) ==
          record_state::read) {
    for (guint i = 0; i < names->len; ++i) {
      files[i].name = static_cast<const char *>(names->pdata[i]);
      read_digest(directory, source.max_size, files[i]);
    }
    struct stat info;
    const bool previous_free =
        fstatat(directory, previous, &info, AT_SYMLINK_NOFOLLOW) != 0;
    keep = previous_version_among(files, names->len, record, source.digest,
                                  previous_free);
  }
  const bool fat = on_fat(directory);
  for (guint i = 0; i < names->len; ++i) {
    const auto *name = static_cast<const char *>(names->pdata[i]);
    if (static_cast<int>(i) == keep)
      keep_as_previous(directory, name, previous, fat);
    else
      unlinkat(directory, name, 0);
  }
  flush_renames(directory, fat);
}
