// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
//
// The file as read, once, from one descriptor, leased before a byte is
// read, and refused where a rename would not keep it.
#pragma once

#include "replace/file_lease.h"
#include "replace/target.h"
#include "replace/written_record.h"

#include <glib.h>

#include <sys/stat.h>

#include <cstddef>

struct source_file {
  GString *bytes = nullptr; // up to the end of the file, past any NUL
  bool exists = false;
  struct stat info {}; // of the file, when it exists
  int fd = -1;         // the file, open for reading, or -1
  size_t max_size = 0; // the limit it was read with, which the new content
                       // keeps to too
  // A read lease on `fd` (file_lease.h), taken before a byte is read.
  lease_outcome lease = lease_outcome::unavailable;
  char digest[DIGEST_SIZE] = ""; // of `bytes`, when it exists
};

// Which file a source is, for the texts of its refusals.
enum class source_role : uint8_t { file, previous_version };

// Reads the target in `directory`, up to `max_size` bytes
// (REPLACE_ERROR_TOO_LARGE beyond). A file that does not exist reads as
// empty. A file that exists is leased before it is read: replace_file
// refuses one that another program had open for writing, or opened since.
// Refuses (REPLACE_ERROR_REFUSED) what replacing would not keep: a file that is
// not regular (opened without blocking, so that a FIFO cannot hang the run),
// one with other hard links, a mount point. Returns false with `error` set when
// it cannot be read or is refused.
// A previous version (`role`) is refused alike, in words of its own.
bool read_source_file(int directory, const update_target &target,
                      size_t max_size, source_file &source, GError **error,
                      source_role role = source_role::file);
void clear_source_file(source_file &source);

// Reads what is left of `fd`, the file at `path`, onto `bytes`; false with
// `error` set when a read fails or there are more than `max_size` bytes.
bool read_all(int fd, const char *path, size_t max_size, GString *bytes,
              GError **error);
