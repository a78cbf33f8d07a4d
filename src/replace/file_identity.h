// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
//
// What a file that replaces another keeps of it besides its bytes: the
// inode flags (chattr), the owner and group, the extended attributes (the
// POSIX ACL and security labels among them) and every mode bit.
//
// The order is the rule: the flags while the new file is empty; then, after
// its bytes, the owner, the attributes, the mode, and a check that they
// held. The owner before the mode, since a chown clears the setuid and
// setgid bits; the mode after the ACL, since before it an ACL's mask in the
// group bits, or a default ACL not yet removed, would let others open the
// file.
#pragma once

#include <glib.h>

#include <sys/stat.h>

// The mode a file that replaces none is created with, under the umask or
// the directory's default ACL.
inline constexpr mode_t NEW_FILE_MODE = 0644;

// Gives `to`, still empty (some file systems set no-COW only on an empty
// file), the inode flags of `from` that say how a file is kept. A file
// system without inode flags has none to keep. False with `error` set,
// naming `path`.
bool keep_inode_flags(int from, int to, const char *path, GError **error);

// Gives `to` the owner and group, the extended attributes (no others) and
// the mode of `from`, which fstat described as `was`; with no `from` (-1,
// `was` null), nothing: a new file keeps the mode it was created with
// (NEW_FILE_MODE under the umask or the directory's default ACL). Then
// checks that they held: a mode set by one outside the file's group loses
// setgid. Where the file system keeps no owner or mode and says so, the
// values it reports must equal the old file's. False with `error` set,
// naming `path`: REPLACE_ERROR_REFUSED where only the owner or root could
// keep the owner.
bool keep_identity(int from, const struct stat *was, int to, const char *path,
                   GError **error);

// Refuses (REPLACE_ERROR_REFUSED) a caller who could not keep the owner of
// a file that fstat described as `was`, as keep_identity would: neither
// root nor its owner.
bool check_may_keep_owner(const struct stat &was, const char *path,
                          GError **error);

// The access ACL of `fd` (system.posix_acl_access) as stored, onto `acl`:
// empty where it has none, or the file system keeps none. False with errno
// set.
bool read_access_acl(int fd, GString *acl);

// The mode a previous version keeps of the file's `mode`: its owner's bits
// alone, so that only its owner and root can read it. A chmod sets an
// ACL's mask from the group bits: named entries and the owning group lose
// their effect with them.
inline constexpr mode_t previous_version_mode(mode_t mode) {
  return mode & 0700;
}

// Gives the file open at `fd`, of `mode`, the previous version's mode. A
// file system that keeps no mode per file (FAT, `fat`, whose files all
// have the mount's, or one that says it does not support it) has none to
// narrow, and the way back is kept all the same. False with errno set.
bool narrow_to_previous_version(int fd, mode_t mode, bool fat);
