// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
//
// The lock that writers of a file take turns on: an flock of the file's
// directory, which the rename never replaces and readers never take. Any
// process that can open the directory can take it too, and so hold a
// writer up to its wait: a lock only writers could take would need a lock
// file whose owner and mode follow the data file's, with new ways to fail.
#pragma once

#include <glib.h>

// Failures of the lock that are no system call's.
GQuark lock_error_quark();
#define LOCK_ERROR (lock_error_quark())
enum lock_error_code : int {
  LOCK_ERROR_HELD, // another process held it for the whole wait
};

// Takes the lock on `directory`, open at `directory_path`, for the file at
// `file_path` (which a failed call's message names). Waits up to
// `wait_seconds` for another process, calling `waiting` once after a second
// of it. Returns false with `error` set: LOCK_ERROR_HELD, or G_FILE_ERROR.
//
// Signals: a lock that is free, or a wait of 0 s, touches no signal state.
// A wait sets a SIGALRM handler, unblocks SIGALRM and runs ITIMER_REAL for
// its ticks (a wait whose ticks cannot be set fails at once, G_FILE_ERROR);
// after it the timer is off, SIGALRM stays unblocked and is left ignored (a
// late tick must not end the run). The caller must use neither for anything
// else.
bool lock_directory(int directory, const char *directory_path,
                    const char *file_path, unsigned wait_seconds,
                    void (*waiting)(const char *directory_path),
                    GError **error);
