// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
#include "replace/errors.h"

#include "file_error.h"

GQuark replace_error_quark() {
  return g_quark_from_static_string("kelvaron-replace");
}

void set_refusal(GError **error, const char *path, const char *reason) {
  g_set_error(error, REPLACE_ERROR, REPLACE_ERROR_REFUSED, "refused '%s': %s",
              path, reason);
}

void set_too_large(GError **error, const char *path, size_t max_size) {
  set_too_large_error(error, REPLACE_ERROR, REPLACE_ERROR_TOO_LARGE, path,
                      max_size);
}

const char *not_regular(mode_t mode) {
  if (S_ISREG(mode))
    return nullptr;
  if (S_ISDIR(mode))
    return "it is a directory; only a regular file is replaced";
  if (S_ISCHR(mode))
    return "it is a character device; only a regular file is replaced";
  if (S_ISBLK(mode))
    return "it is a block device; only a regular file is replaced";
  if (S_ISFIFO(mode))
    return "it is a FIFO; only a regular file is replaced";
  if (S_ISSOCK(mode))
    return "it is a socket; only a regular file is replaced";
  return "it is not a regular file; only a regular file is replaced";
}
