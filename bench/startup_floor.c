// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
/* The least any program that prints through GLib pays at start-up. */
#include <glib.h>

int main(void) {
  g_print("%s", "kelvaron\n");
  return 0;
}
