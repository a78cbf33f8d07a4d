// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
#include "output_check.h"

#include <glib.h>

void report_write_failure(int errnum) {
  g_printerr("Could not write output, %s\n", g_strerror(errnum));
}
