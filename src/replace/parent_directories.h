// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
//
// Creating the missing directories above a file, durably, for a unit that
// has none yet.
#pragma once

#include <glib.h>

// Creates each missing directory on the way to the file at `path`, as
// mkdir -p would, with the mode mkdir(2) gives under the umask and any
// default ACL; each new directory's parent is flushed, so that it survives
// a power cut. Returns false with `error` set (G_FILE_ERROR) when one cannot
// be created, or its parent flushed; those created before stay.
bool make_parent_directories(const char *path, GError **error);
