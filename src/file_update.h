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

// The file as read: its bytes, whole, and where the reader found its
// accepted lines.
struct update_source {
  GString *bytes;   // up to the end of the file, past any NUL
  GArray *lines;    // of accepted_line, in file order
  size_t insert_at; // after the last CR LF the reader took
  bool exists;
  struct stat info; // of the file, when it exists
};

struct accepted_line {
  size_t offset;
  size_t length; // with its CR LF
  size_t value;  // where its value starts, from offset
  int32_t key;
};

// Reads the file at `path` as the loader does. A file that does not exist
// reads as empty. Returns false with `error` set, in the loader's words,
// when it cannot be read or is refused.
bool read_update_source(const char *path, update_source &source,
                        GError **error);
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

// Holds the lock on the file's directory that writers take turns on; the
// rename never replaces it, and readers never take it. Returns the locked
// directory's descriptor, or -1 with `error` set.
int lock_directory(const char *path, GError **error);

// Removes the temporary files that a killed run left beside the file at
// `path`. Needs the lock, which shows that no other run is writing one.
void remove_stale_temporaries(const char *path);

// Replaces the file at `path` (the target of a symbolic link) by one
// holding `content`, with the old file's mode and owner (0644 for a new
// file): written to a temporary file in the same directory, flushed,
// renamed over the old one, and the directory flushed, so that at any
// interruption the path holds the old file or the new one, whole. Needs the
// lock.
bool replace_file(int directory, const char *path, const update_source &source,
                  std::string_view content, GError **error);

// The path whose file a change replaces: the target of a symbolic link.
char *update_target(const char *path);
