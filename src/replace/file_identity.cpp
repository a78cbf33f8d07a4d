// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
#include "replace/file_identity.h"

#include "file_error.h"
#include "replace/errors.h"

#include <errno.h>
#include <linux/fs.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>

namespace {

// The names of the extended attributes of `fd`, each ending in a NUL; none
// where the file system has none. False with errno set on failure.
bool list_attributes(int fd, GString *names) {
  for (;;) {
    const ssize_t size = flistxattr(fd, nullptr, 0);
    if (size < 0 && errno == ENOTSUP) {
      g_string_truncate(names, 0);
      return true;
    }
    if (size < 0)
      return false;
    g_string_set_size(names, static_cast<gsize>(size));
    const ssize_t got = flistxattr(fd, names->str, names->len);
    if (got >= 0) {
      g_string_set_size(names, static_cast<gsize>(got));
      return true;
    }
    if (errno != ERANGE) // it grew in between
      return false;
  }
}

bool lists_name(const GString *names, const char *name) {
  for (const char *listed = names->str; listed < names->str + names->len;
       listed += strlen(listed) + 1) {
    if (strcmp(listed, name) == 0)
      return true;
  }
  return false;
}

// The value of the attribute `name` of `fd` onto `value`; false with
// errno set.
bool read_attribute(int fd, const char *name, GString *value) {
  for (;;) {
    const ssize_t size = fgetxattr(fd, name, nullptr, 0);
    if (size < 0)
      return false;
    g_string_set_size(value, static_cast<gsize>(size));
    const ssize_t got = fgetxattr(fd, name, value->str, value->len);
    if (got >= 0) {
      g_string_set_size(value, static_cast<gsize>(got));
      return true;
    }
    if (errno != ERANGE) // it grew in between
      return false;
  }
}

bool copy_attribute(int from, int to, const char *name, GString *value) {
  return read_attribute(from, name, value) &&
         fsetxattr(to, name, value->str, value->len, 0) == 0;
}

// Gives `to` the extended attributes of `from`, name by name and no
// others: the POSIX ACL (system.posix_acl_access) and the security labels
// (security.*) among them. One the new file got by itself, from a default
// ACL of the directory say, goes. False with errno set.
bool copy_attributes(int from, int to) {
  g_autoptr(GString) wanted = g_string_new(nullptr);
  g_autoptr(GString) present = g_string_new(nullptr);
  g_autoptr(GString) value = g_string_new(nullptr);
  if (!list_attributes(from, wanted) || !list_attributes(to, present))
    return false;
  for (const char *name = present->str; name < present->str + present->len;
       name += strlen(name) + 1) {
    if (!lists_name(wanted, name) && fremovexattr(to, name) != 0 &&
        errno != ENODATA)
      return false;
  }
  for (const char *name = wanted->str; name < wanted->str + wanted->len;
       name += strlen(name) + 1) {
    if (!copy_attribute(from, to, name, value))
      return false;
  }
  return true;
}

// The inode flags (chattr(1)) that say how a file is kept, not how it is
// laid out on disk. Not the immutable and append-only flags: a file that
// has them cannot be replaced, and a temporary file with them could not
// be removed.
constexpr int KEPT_FLAGS = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL |
                           FS_NODUMP_FL | FS_NOATIME_FL | FS_NOCOMP_FL |
                           FS_NOCOW_FL;

// False with errno set.
bool copy_flags(int from, int to) {
  int had = 0;
  int flags = 0;
  if (ioctl(from, FS_IOC_GETFLAGS, &had) != 0 ||
      ioctl(to, FS_IOC_GETFLAGS, &flags) != 0)
    return errno == ENOTTY || errno == EOPNOTSUPP;
  if (((had ^ flags) & KEPT_FLAGS) == 0)
    return true;
  flags = (flags & ~KEPT_FLAGS) | (had & KEPT_FLAGS);
  return ioctl(to, FS_IOC_SETFLAGS, &flags) == 0;
}

// Whether a failure with `errnum` to set an owner or mode of `fd` is none:
// a file system that keeps no owner or mode (FAT) says "not supported",
// and where what it reports already equals the old file's, nothing is
// lost. Leaves errno as it was.
template <typename Matches>
bool already_set(int fd, int errnum, Matches matches) {
  struct stat now;
  const bool set = (errnum == EOPNOTSUPP || errnum == ENOSYS) &&
                   fstat(fd, &now) == 0 && matches(now);
  errno = errnum;
  return set;
}

// The owner and group cannot be kept: the caller is neither root nor the
// file's owner in its group. The file can be replaced only keeping them,
// and is never written in place, which would keep them.
void refuse_owner(GError **error, const char *path, const struct stat &was) {
  if (was.st_uid != geteuid())
    g_set_error(error, REPLACE_ERROR, REPLACE_ERROR_REFUSED,
                "refused '%s': only its owner (uid %ju) or root can replace "
                "it, keeping its owner; this tool never writes a file in place",
                path, static_cast<uintmax_t>(was.st_uid));
  else
    g_set_error(error, REPLACE_ERROR, REPLACE_ERROR_REFUSED,
                "refused '%s': only a member of its group (gid %ju) or root "
                "can replace it, keeping its group; this tool never writes a "
                "file in place",
                path, static_cast<uintmax_t>(was.st_gid));
}

} // namespace

bool check_may_keep_owner(const struct stat &was, const char *path,
                          GError **error) {
  if (geteuid() == 0 || geteuid() == was.st_uid)
    return true;
  refuse_owner(error, path, was);
  return false;
}

bool keep_inode_flags(int from, int to, const char *path, GError **error) {
  if (copy_flags(from, to))
    return true;
  set_file_error(error, errno, "failed to keep the inode flags (chattr) of",
                 path);
  return false;
}

bool keep_identity(int from, const struct stat *was, int to, const char *path,
                   GError **error) {
  if (was == nullptr)
    return true;
  const mode_t mode = was->st_mode & 07777;
  const char *failed = nullptr;
  struct stat made;
  if (fchown(to, was->st_uid, was->st_gid) != 0 &&
      !already_set(to, errno, [&](const struct stat &now) {
        return now.st_uid == was->st_uid && now.st_gid == was->st_gid;
      })) {
    if (errno == EPERM) {
      refuse_owner(error, path, *was);
      return false;
    }
    failed = "failed to keep the owner of";
  } else if (!copy_attributes(from, to)) {
    failed = "failed to keep the ACL and extended attributes of";
  } else if (fchmod(to, mode) != 0 &&
             !already_set(to, errno, [&](const struct stat &now) {
               return (now.st_mode & 07777) == mode;
             })) {
    failed = "failed to set the mode of";
  } else if (fstat(to, &made) != 0) {
    failed = "failed to check the mode of";
  } else if ((made.st_mode & 07777) != mode || made.st_uid != was->st_uid ||
             made.st_gid != was->st_gid) {
    errno = EPERM;
    failed = "failed to keep the owner and mode of";
  }
  if (failed == nullptr)
    return true;
  set_file_error(error, errno, failed, path);
  return false;
}

bool read_access_acl(int fd, GString *acl) {
  if (read_attribute(fd, "system.posix_acl_access", acl))
    return true;
  g_string_truncate(acl, 0);
  return errno == ENODATA || errno == ENOTSUP;
}

bool narrow_to_previous_version(int fd, mode_t mode, bool fat) {
  if (fat || fchmod(fd, previous_version_mode(mode)) == 0)
    return true;
  return errno == EOPNOTSUPP || errno == ENOSYS;
}
