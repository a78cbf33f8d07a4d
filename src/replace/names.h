// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
//
// The names beside the target: its temporary files, which go with their
// guard, and the sweep of those a killed run left; its previous version's
// name, as a target of its own, set aside out of the way of a newer one,
// and removed; the renames among them made durable.
#pragma once

#include "replace/target.h"

#include <glib.h>

#include <sys/stat.h>

#include <cstdint>
#include <string_view>

// How a step that another program can race ends: done, stopped by what
// the other program did to the target (changed it, or opened it for
// writing), or failed with errno set.
enum class race_outcome : uint8_t { done, changed, opened, failed };

// Renames `from` to `to`, where there was no file. It does not replace
// one that another program made after the look, which no look can rule
// out (changed). Where the kernel or file system cannot refuse that, the
// look has to do. Leaves errno set when it fails.
race_outcome rename_without_replacing(int directory, const char *from,
                                      const char *to);

// Creates a new file of a temporary name beside the target, in
// `directory`, for this run alone, with `mode` under the umask or the
// directory's default ACL; sets `name` to its name. Returns its
// descriptor, or -1 with errno set.
int create_temporary(int directory, const update_target &target, mode_t mode,
                     char *&name);

// Writes all of `content` to `fd`; false with errno set.
bool write_all(int fd, std::string_view content);

// A temporary file of this run, which goes with the guard unless it was
// renamed into place: every failure after its creation removes it.
struct temporary_file {
  int directory;
  char *name = nullptr;
  int fd = -1; // open until it is written and flushed

  explicit temporary_file(int beside) : directory(beside) {}
  temporary_file(const temporary_file &) = delete;
  temporary_file &operator=(const temporary_file &) = delete;
  ~temporary_file() { discard(); }
  // Closes and removes it now.
  void discard();
  // Its name is the target's now.
  void renamed() { g_clear_pointer(&name, g_free); }
};

// The names of the temporary files beside the target, in `directory`: a
// killed run's, once the lock shows that no run is writing one.
GPtrArray *list_temporaries(int directory, const update_target &target);

// The previous version's name beside the target, or nullptr for a name
// too long to take it whole: cut as a temporary's is, two files' names
// could lead to one previous version.
char *previous_name(const update_target &target);

// The name of the record of what the last write left beside the target
// (written_record.h), ".NAME.kelvaron_set-written", or nullptr where the
// target keeps no previous version.
char *record_name(const update_target &target);

// The target's previous version, beside it: ".NAME.kelvaron_set-previous"
// for NAME, as a target of its own, which read_source_file reads. False
// (REPLACE_ERROR_NO_PREVIOUS) for a name too long to take it, which keeps
// no previous version.
bool previous_version_target(const update_target &target,
                             update_target &previous, GError **error);

// The previous version, moved out of the way of the one a write keeps, to
// a temporary file's name: a kill from here until the new previous version
// is in place leaves none, never an older one that an undo would take for
// it, and the next run's sweep removes it. It goes back unless the change
// went in.
struct previous_moved {
  int directory;
  const char *previous; // its name
  char *name = nullptr; // its name now, or nullptr when there was none
  bool put_back = true;

  previous_moved(int beside, const char *previous_version)
      : directory(beside), previous(previous_version) {}
  previous_moved(const previous_moved &) = delete;
  previous_moved &operator=(const previous_moved &) = delete;
  ~previous_moved();
  // Removes it, and flushes its removal when `flush` says so: the older
  // identity does not outlive the run on the disk. A removal that does not
  // reach the disk leaves a temporary's name, which the next run removes.
  // False with errno set, and `name` still naming it, when it stays.
  bool remove(bool flush);
};

// Refuses (REPLACE_ERROR_REFUSED, naming it) anything but a regular file
// at the previous version's name, a directory say: no run of this tool
// made it, so none moves it or puts it in place.
bool check_previous_is_file(int directory, const update_target &target,
                            GError **error);

// Moves the target's previous version, if there is one, to a temporary
// name, which `moved` keeps. False with `error` set when it cannot.
bool move_previous_aside(const update_target &target, previous_moved &moved,
                         GError **error);

// Removes the target's previous version, if there is one, durably. False
// with `error` set when it cannot.
bool drop_previous_version(int directory, const update_target &target,
                           GError **error);

// Whether `directory` is on FAT, whose renames flush_renames makes durable
// otherwise.
bool on_fat(int directory);

// Makes the renames in `directory` durable; false with errno set.
bool flush_renames(int directory, bool fat);
