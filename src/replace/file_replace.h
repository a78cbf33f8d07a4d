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
//  4. The record of what the write leaves (written_record.h), flushed.
//  5. The previous version set aside, to a temporary's name.
//  6. The exchange of the temporary with the target; what comes out is
//     looked at and swapped back where another program changed it or
//     opened it.
//  7. Where the file system cannot exchange: a copy of the old file made
//     and flushed, then a plain rename over it.
//  8. The old file kept as the previous version, readable by its owner
//     alone, or removed; the older previous version removed; the
//     directory flushed.
// An undo is a write of the previous version's bytes, refused where the
// file is not what the record says the last write left, or where users
// other than the file's owner and root may have written the previous
// version; the previous version is looked at again once it is set aside.
#pragma once

#include "replace/source_file.h"
#include "replace/target.h"
#include "replace/written_record.h"

#include <glib.h>

#include <cstdint>
#include <string_view>

// What a write does with the file it replaces.
enum class replaced_file : uint8_t {
  kept_as_previous, // it becomes the previous version, the older one going
  removed,          // it goes, with the previous version and the record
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
// (REPLACE_ERROR_CHANGED else), recorded, exchanged with it, the file
// exchanged out checked again (and swapped back where another program
// changed it), kept as the previous version or removed, and the directory
// flushed, so that at any interruption the path holds the old file or the
// new one, whole, and the previous version's name the version before the
// path's, or nothing, or it is under a temporary's name that the next run
// tells (stale_files.h). A new file removes a previous version left there;
// a name too long for one keeps none. Where the file system cannot
// exchange, a copy of the old file is the previous version and a plain
// rename replaces the file, and a change between the check and the rename
// goes unseen. Where the old file is removed and there is no room for the
// new one, the previous version goes first, and the write is tried once
// more. No temporary file outlives a failure. Needs the lock.
replace_result replace_file(int directory, const update_target &target,
                            const source_file &source, std::string_view content,
                            replaced_file old_file, GError **error);

// Removes the previous version and the record of the last write, refused
// as a write of the file would be: where another program has it open for
// writing, or the caller could not replace it. Needs the lock.
replace_result drop_previous(int directory, const update_target &target,
                             const source_file &source, GError **error);

// Refuses an undo that undo_replace would refuse, before anything is
// written: no previous version (REPLACE_ERROR_NO_PREVIOUS), no file, what
// a write of the previous version's bytes would refuse, a previous version
// that users other than the file's owner and root may have made or written
// (REPLACE_ERROR_REFUSED), and a file that the record of the last write
// does not tell of (REPLACE_ERROR_CHANGED_SINCE): another program changed
// it, and an undo would lose that; unless the caller knows the change for
// damage (`change_is_damage`: the file's seal says so), which the undo
// keeps as the previous version. `found` says what was read of the record:
// none for a previous version an older release left, which no record ties
// to the file.
bool check_undo(int directory, const update_target &target,
                const source_file &source, const update_target &previous_target,
                const source_file &previous, bool change_is_damage,
                record_state &found, GError **error);

// Puts the previous version `previous`, read from `previous_target`, back
// in place of the target `source`, which becomes the previous version: a
// second undo redoes. Refused as check_undo says; then a write of the
// previous version's bytes, which get the file's identity as it is now.
// Needs the lock.
replace_result undo_replace(int directory, const update_target &target,
                            const source_file &source,
                            const update_target &previous_target,
                            const source_file &previous, bool change_is_damage,
                            record_state &found, GError **error);
