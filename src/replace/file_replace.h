// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
//
// Replacing a file atomically and durably, whatever it holds, and the undo
// that puts its previous version back. What is written is the caller's
// (record_edit.h); the target is target.h's, the file as read
// source_file.h's, the names beside it names.h's, what the new file keeps
// of the old file_identity.h's, and the lock that writers take turns on
// directory_lock.h's.
//
// A write, in its order:
//  1. Checks: the content within the limit the file was read with, no
//     other program holding the file open for writing, the caller able to
//     write it.
//  2. A temporary file beside the target: the inode flags, the bytes, the
//     owner, attributes and mode, then its flush and close.
//  3. The last look: the target is still the file that was read, and no
//     other program opened it for writing since.
//  4. The previous version set aside, to a temporary's name.
//  5. The exchange of the temporary with the target; what comes out is
//     looked at and swapped back where another program changed it or
//     opened it.
//  6. Where the file system cannot exchange: a copy of the old file made
//     and flushed, then a plain rename over it.
//  7. The old file kept as the previous version, or removed; the older
//     previous version removed; the directory flushed.
// An undo: the write's checks on the previous version's bytes, and who
// may have written it; the last look at both files; one exchange (or, where
// the file system cannot, step 6); the directory flushed.
#pragma once

#include "replace/source_file.h"
#include "replace/target.h"

#include <glib.h>

#include <cstdint>
#include <string_view>

// What a write does with the file it replaces.
enum class replaced_file : uint8_t {
  kept_as_previous, // it becomes the previous version, the older one going
  removed,          // it goes, and the previous version stays as it was
};

// How a replacement ends.
enum class replace_result : uint8_t {
  not_done,   // nothing changed; `error` is set
  done,       // the change is in place, durably
  needs_look, // the change is in place, but `error` says what went wrong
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
replace_result replace_file(int directory, const update_target &target,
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
replace_result undo_replace(int directory, const update_target &target,
                            const source_file &source,
                            const update_target &previous_target,
                            const source_file &previous, GError **error);
