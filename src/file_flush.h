// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
//
// Flushing a file or directory by its name, for a caller that holds no
// descriptor of it: a new directory's parent, a renamed file's entry.
#pragma once

// Opens `name` in `directory` (a descriptor, or AT_FDCWD) with `flags`,
// flushes it and closes it. False with errno set to the failing step's
// error; the close keeps it.
bool flush_by_name(int directory, const char *name, int flags);
