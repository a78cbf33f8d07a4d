// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
#include "file_error.h"

// Turns an errno or an exceeded size limit into a GError that names the path; a null error is
// ignored.
void set_file_error(GError **error, int errnum, const char *what,
                    const char *path) {
  g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(errnum),
              "%s '%s': %s", what, path, g_strerror(errnum));
}

void set_too_large_error(GError **error, GQuark domain, int code,
                         const char *path, size_t limit) {
  // The division rounds down: a limit of 1572864 bytes shows as 1 MiB.
  g_set_error(error, domain, code, "'%s' is larger than %zu MiB", path,
              limit / (size_t{1024} * 1024));
}
