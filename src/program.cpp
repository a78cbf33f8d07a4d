// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
#include "program.h"

#include <glib.h>

#include <stdlib.h>

void print_usage_head(const char *banner, const char *message) {
  g_printerr("%s\n", banner);
  if (message != nullptr)
    g_printerr("Error: %s\n", message);
}

void report_write_failure(int errnum) {
  g_printerr("Could not write output, %s\n", g_strerror(errnum));
}

void exit_usage_error(const char *message) {
  if (message != UNSUPPORTED_OPTION)
    g_printerr("%s: %s\n", prog_name, message);
  g_printerr("Try '%s --help'.\n", prog_name);
  exit(USAGE_ERROR_STATUS);
}

void exit_version(const char *name) {
  g_print("%s (kelvaron_info) %s\n", name, KELVARON_VERSION);
  exit_after_stdout();
}

void exit_after_stdout() {
  if (const int write_errno = stdout_write_errno()) {
    report_write_failure(write_errno);
    exit(1);
  }
  exit(0);
}
