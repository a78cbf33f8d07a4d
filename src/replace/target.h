// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
//
// The file that a change replaces: the path after its final symbolic links,
// and its directory from the root, which the file is read and replaced in.
#pragma once

#include <glib.h>

struct update_target {
  char *path = nullptr;
  char *directory = nullptr;
  char *name = nullptr;
};

// Follows the symbolic links that `path` ends in, where the kernel's
// protected-symlinks rule would (in a sticky world-writable directory, only
// a link owned by the directory's owner or by the caller). A missing final
// target is the file to create; any other failure is an error.
bool resolve_update_target(const char *path, update_target &target,
                           GError **error);
void clear_update_target(update_target &target);

// Opens the target's directory, which the file is read and replaced in.
// Returns its descriptor, or -1 with `error` set.
int open_target_directory(const update_target &target, GError **error);

// The target's path from the root, as the kernel names its open
// `directory`: a path through /proc/self/fd or a directory's link names
// the real place. The path as given where the kernel says none.
char *path_from_root(int directory, const update_target &target);
