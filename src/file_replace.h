// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
//
// Replacing a file atomically and durably, whatever it holds: the target
// after its links, the file read once from one descriptor and refused when
// replacing it would not keep it, the replacement by a temporary file
// exchanged with it, the file it replaces kept as the previous version, and
// the undo that exchanges the two back. What is written is the caller's
// (record_edit.h); what the new file keeps of the old is file_identity.h's;
// the lock that writers take turns on is directory_lock.h's.
#pragma once

#include "file_lease.h"

#include <glib.h>

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

// Failures that are no system call's.
GQuark replace_error_quark();
#define REPLACE_ERROR (replace_error_quark())
enum replace_error_code : int {
  REPLACE_ERROR_REFUSED,     // a file this tool does not replace; untouched
  REPLACE_ERROR_TOO_LARGE,   // larger than the caller's limit; untouched
  REPLACE_ERROR_CHANGED,     // another program changed it, or has it
                             // open for writing; untouched
  REPLACE_ERROR_NOT_DURABLE, // replaced, but the directory flush failed
  REPLACE_ERROR_RESULT_TOO_LARGE,  // the new content would be larger than
                                   // the limit the file was read with
  REPLACE_ERROR_OTHER_CHANGE_LOST, // replaced, but another program's
                                   // change to the old file may be lost
  REPLACE_ERROR_NO_ROOM,           // no room for the new file beside the old
                                   // one and the previous version; untouched
  REPLACE_ERROR_OLD_FILE_LEFT,     // replaced, but the old file was neither
                                   // kept as the previous version nor removed
  REPLACE_ERROR_NO_PREVIOUS,       // no previous version to put back
};

// The file that a change replaces: the path after its final symbolic
// links, and that path's directory and name in it.
struct update_target {
  char *path = nullptr;
  char *directory = nullptr;
  char *name = nullptr;
};

// Follows the symbolic links that `path` ends in, where the kernel's
// protected-symlinks rule would (in a sticky world-writable directory, only
// a link owned by the directory's owner or by the caller). A missing final
// target is the file to create; any other failure is an error.
bool resolve_update_target(const char *path, update_target &target,
                           GError **error);
void clear_update_target(update_target &target);

// Opens the target's directory, which the file is read and replaced in.
// Returns its descriptor, or -1 with `error` set.
int open_target_directory(const update_target &target, GError **error);

// The file as read, once, from one descriptor.
struct source_file {
  GString *bytes = nullptr; // up to the end of the file, past any NUL
  bool exists = false;
  struct stat info {}; // of the file, when it exists
  int fd = -1;         // the file, open for reading, or -1
  size_t max_size = 0; // the limit it was read with, which the new content
                       // keeps to too
  // A read lease on `fd` (file_lease.h), taken before a byte is read.
  lease_outcome lease = lease_outcome::unavailable;
};

// Reads what is left of `fd`, the file at `path`, onto `bytes`; false with
// `error` set when a read fails or there are more than `max_size` bytes
// (REPLACE_ERROR_TOO_LARGE).
bool read_all(int fd, const char *path, size_t max_size, GString *bytes,
              GError **error);

// Reads the target in `directory`, up to `max_size` bytes
// (REPLACE_ERROR_TOO_LARGE beyond). A file that does not exist reads as
// empty. A file that exists is leased before it is read: replace_file
// refuses one that another program had open for writing, or opened since.
// Refuses (REPLACE_ERROR_REFUSED) what replacing would not keep: a file that is
// not regular (opened without blocking, so that a FIFO cannot hang the run),
// one with other hard links, a mount point. Returns false with `error` set when
// it cannot be read or is refused.
bool read_source_file(int directory, const update_target &target,
                      size_t max_size, source_file &source, GError **error);
void clear_source_file(source_file &source);

// The target's previous version, beside it: ".NAME.kelvaron_set-previous"
// for NAME, as a target of its own, which read_source_file reads. False
// (REPLACE_ERROR_NO_PREVIOUS) for a name too long to take it, which keeps
// no previous version.
bool previous_version_target(const update_target &target,
                             update_target &previous, GError **error);

// Removes the target's previous version, if there is one, durably. False
// with `error` set when it cannot.
bool drop_previous_version(int directory, const update_target &target,
                           GError **error);

// Removes the temporary files that a killed run left beside the target.
// Needs the lock, which shows that no other run is writing one.
void remove_stale_temporaries(int directory, const update_target &target);

// What a write does with the file it replaces.
enum class replaced_file : uint8_t {
  kept_as_previous, // it becomes the previous version, the older one going
  removed,          // it goes, and the previous version stays as it was
};

// Replaces the target by a file holding `content`, which keeps what
// file_identity.h lists of the source: refused before anything is written
// when the content is larger than the source's limit, or the caller could
// not write the file itself; written to a temporary file in the same
// directory, flushed, checked to be still the file that was read
// (REPLACE_ERROR_CHANGED else), exchanged with it, the file exchanged out
// checked again (and swapped back where another program changed it), kept
// as the previous version or removed, and the directory flushed, so that
// at any interruption the path holds the old file or the new one, whole,
// and the previous version's name the version before the path's or
// nothing. A new file removes a previous version left there; a name too
// long for one keeps none. Where the file system cannot exchange, a copy of the
// old file is the previous version and a plain rename replaces the file, and a
// change between the check and the rename goes unseen. No temporary file
// outlives a failure. Needs the lock.
bool replace_file(int directory, const update_target &target,
                  const source_file &source, std::string_view content,
                  replaced_file old_file, GError **error);

// Refuses an undo that undo_replace would refuse, before anything is
// written: no previous version (REPLACE_ERROR_NO_PREVIOUS), no file, what
// a write of the previous version's bytes would refuse, and a previous
// version that users the file does not let write may have made or
// written: one of another owner than the file's, or writable by a group or
// others the file's mode does not let write.
bool check_undo(int directory, const update_target &target,
                const source_file &source, const update_target &previous_target,
                const source_file &previous, GError **error);

// Puts the previous version `previous`, read from `previous_target`, back
// in place of the target `source`, which becomes the previous version: a
// second undo redoes. Refused as check_undo says; one exchange, with a
// write's checks and flushes, the file put in place looked at again after
// it. Where the file system cannot exchange, a copy of the file becomes
// the previous version after a plain rename puts that back. Needs the
// lock.
bool undo_replace(int directory, const update_target &target,
                  const source_file &source,
                  const update_target &previous_target,
                  const source_file &previous, GError **error);
