// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
// Output that could not be written: g_print drops write errors, and a
// script must not take lost output for a success.
#pragma once

#include <errno.h>
#include <stdio.h>

// The errno of a failed write to standard output, or 0. The unlocked test
// is inline and costs no symbol lookup.
inline int stdout_write_errno() {
  if (!ferror_unlocked(stdout))
    return 0;
  return errno != 0 ? errno : EIO;
}

// Says, on standard error, that standard output could not be written.
void report_write_failure(int errnum);
