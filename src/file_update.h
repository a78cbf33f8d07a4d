// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
//
// Changing a factory data file: records set or removed, every other byte
// kept, and the file replaced atomically and durably.
#pragma once

#include <glib.h>

#include <sys/stat.h>

#include <cstdint>
#include <string_view>

// One record to set or remove.
struct record_change {
  int32_t key;
  char *value; // owned; nullptr removes the record
};

// A list of record_change, which frees their values.
GArray *new_change_list();

// Adds the changes that NAME=VALUE (or, when `value` is null, the removal
// of NAME) asks for: NAME is a field name, ignoring ASCII case, or a key of
// plain digits. Returns nullptr, or why the operand is refused (owned by the
// caller); nothing is added then.
char *add_changes(GArray *changes, const char *name, const char *value);

// Failures that are no file operation's: a file this tool does not
// replace, and a change in place that may not be durable.
GQuark update_error_quark();
#define UPDATE_ERROR (update_error_quark())
enum update_error_code : int {
  UPDATE_ERROR_REFUSED,     // nothing was changed
  UPDATE_ERROR_NOT_DURABLE, // replaced, but the directory flush failed
};

// The file that a change replaces: the path after its final symbolic
// links, and that path's directory and name in it.
struct update_target {
  char *path;
  char *directory;
  char *name;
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

// The file as read, once, from one descriptor: its bytes, whole, and where
// the loader's rules found its accepted lines.
struct update_source {
  GString *bytes;   // up to the end of the file, past any NUL
  GArray *lines;    // of accepted_line, in file order
  size_t insert_at; // after the last CR LF the reader took
  bool exists;
  struct stat info; // of the file, when it exists
  int fd;           // the file, open for reading, or -1
};

struct accepted_line {
  size_t offset;
  size_t length;       // with its CR LF
  size_t value_offset; // where its value starts, from offset
  int32_t key;
};

// Reads the target in `directory`. A file that does not exist reads as
// empty. Refuses (UPDATE_ERROR_REFUSED) what replacing would not keep: a
// file that is not regular (opened without blocking, so that a FIFO
// cannot hang the run), one with other hard links, a mount point. Returns
// false with `error` set when it cannot be read or is refused.
bool read_update_source(int directory, const update_target &target,
                        update_source &source, GError **error);
void clear_update_source(update_source &source);

// A record whose value changes: old and new value, either null for none.
struct record_diff {
  int32_t key;
  char *old_value;
  char *new_value;
};

// The file's new bytes, with `changes` applied in order (the last for a key
// wins): a record that is set replaces the last accepted line of its key,
// and the earlier ones go; a new record goes where the reader will take it,
// before any ignored tail; a removed record loses every accepted line. The
// diffs, one per record whose value changes, in key order, go to `diffs`
// (a list from new_diff_list).
GString *apply_changes(const update_source &source, const GArray *changes,
                       GArray *diffs);
GArray *new_diff_list();

// Takes the lock on `directory` that writers take turns on; the rename
// never replaces it, and readers never take it. Waits up to `wait_seconds`
// for another writer, calling `waiting` once after a second of it.
bool lock_directory(int directory, const update_target &target,
                    unsigned wait_seconds, void (*waiting)(const char *path),
                    GError **error);

// Removes the temporary files that a killed run left beside the target.
// Needs the lock, which shows that no other run is writing one.
void remove_stale_temporaries(int directory, const update_target &target);

// Replaces the target by a file holding `content`, which gets the old
// file's owner and group, every mode bit, its ACL and every extended
// attribute (0644 for a new file): written to a temporary file in the same
// directory, flushed, checked to be still the file that was read, renamed
// over it, and the directory flushed, so that at any interruption the path
// holds the old file or the new one, whole. Needs the lock.
bool replace_file(int directory, const update_target &target,
                  const update_source &source, std::string_view content,
                  GError **error);
