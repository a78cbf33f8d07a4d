// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
#include "program.h"

#include <glib.h>

void print_usage_head(const char *banner, const char *message) {
  g_printerr("%s\n", banner);
  if (message != nullptr)
    g_printerr("Error: %s\n", message);
}

void report_write_failure(int errnum) {
  g_printerr("Could not write output, %s\n", g_strerror(errnum));
}
