// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
//
// The errors of file operations, which the loader and the writer set alike
// (the convention they follow is in program.h).
#pragma once

#include <glib.h>

#include <cstddef>

// Sets `error` in G_FILE_ERROR for `errnum`: "WHAT 'PATH': REASON".
void set_file_error(GError **error, int errnum, const char *what,
                    const char *path);

// Sets `error` to `code` of `domain`: "'PATH' is larger than N MiB", N being
// `limit` in MiB.
void set_too_large_error(GError **error, GQuark domain, int code,
                         const char *path, size_t limit);
