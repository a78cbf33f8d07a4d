// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
//
// The record of what the last write left, beside the target
// (".NAME.kelvaron_set-written"): the SHA-256 of the content it left and
// of the file it replaced. It ties the previous version to the file it was
// swapped out of, on every file system: device and inode numbers change
// across remounts on FAT, and times are whole seconds there and on ext4
// with small inodes, so only the bytes can tell. An undo puts the previous
// version back only over what the last write left; the sweep of a killed
// run tells its whole files apart by it.
#pragma once

#include "replace/target.h"

#include <glib.h>

#include <sys/types.h>

#include <cstddef>
#include <string_view>

// A SHA-256 in hex, with its NUL.
inline constexpr size_t DIGEST_SIZE = 65;

struct written_record {
  char left[DIGEST_SIZE] = "";     // what the write left
  char replaced[DIGEST_SIZE] = ""; // the file it replaced; "" for a new file
  // Whether the file it replaced was itself what the write before left:
  // only then may an undo trust it, should this write not have gone in.
  bool replaced_was_left = false;
};

// What reading the record found.
enum class record_state : uint8_t {
  none,      // there is none (a previous version of an older release)
  read,      // it is whole and trusted
  untrusted, // damaged, not a file, or writable by users other than the
             // file's owner and root: it cannot tell what the last write left
};

// The SHA-256 of `bytes` in hex, into `digest`.
void digest_of(std::string_view bytes, char (&digest)[DIGEST_SIZE]);

// Reads the record beside the target, in `directory`, for a file owned by
// `owner`.
record_state read_written_record(int directory, const update_target &target,
                                 uid_t owner, written_record &record);

// Whether the file whose digest is `digest` is what the last write left,
// as `record` tells: the content it left, or, where that write did not go
// in, the one it replaced, if that was the write's before.
bool left_by_last_write(const written_record &record,
                        const char (&digest)[DIGEST_SIZE]);

// Writes `record` beside the target, flushed, under a temporary name first
// and renamed into place, and flushes the directory: before a write's
// exchange, so that no file system puts the exchange on the disk before
// the record of it. False with `error` (which may be null) set.
bool write_written_record(int directory, const update_target &target,
                          const written_record &record, GError **error);

// Removes the record beside the target; false with errno set when it was
// there and could not go.
bool remove_written_record(int directory, const update_target &target);
