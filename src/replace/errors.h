// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
//
// The writer's failures that are no system call's, and the texts of its
// refusals, which every unit of the replacement sets alike.
#pragma once

#include <glib.h>

#include <sys/stat.h>

#include <cstddef>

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
  REPLACE_ERROR_CHANGED_SINCE,     // changed since the last write, which an
                                   // undo would lose; untouched
};

// Sets `error` to REPLACE_ERROR_REFUSED: "refused 'PATH': REASON".
void set_refusal(GError **error, const char *path, const char *reason);

// Sets `error` to REPLACE_ERROR_TOO_LARGE for `path`, beyond `max_size`.
void set_too_large(GError **error, const char *path, size_t max_size);

// Why a file of `mode` is not one to replace, or nullptr when it is.
const char *not_regular(mode_t mode);
