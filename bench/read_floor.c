// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
/* read_floor FILE: reads FILE whole with GLib's reader and frees it, the
 * least a loader that reads the file whole can cost. */
#include <glib.h>

int main(int argc, char **argv) {
  gchar *text = NULL;
  gsize length = 0;
  if (argc != 2 || !g_file_get_contents(argv[1], &text, &length, NULL))
    return 1;
  g_free(text);
  return 0;
}
