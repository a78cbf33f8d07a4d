// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
#include "replace/target.h"

#include "file_error.h"
#include "replace/errors.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <utility>

namespace {

// As many as the kernel follows before it gives up.
constexpr int MAX_SYMLINKS = 40;

// Whether the kernel's protected-symlinks rule would let the caller follow
// the link at `path`, which lstat described as `link`. Links are resolved
// here, where the kernel's rule does not apply, so it is applied by hand:
// else a link another user planted in /tmp would aim root's write anywhere.
bool may_follow(const char *path, const struct stat &link, GError **error) {
  g_autofree char *directory = g_path_get_dirname(path);
  struct stat info;
  if (stat(directory, &info) != 0) {
    set_file_error(error, errno, "failed to look up the directory of", path);
    return false;
  }
  const mode_t shared = S_ISVTX | S_IWOTH;
  if ((info.st_mode & shared) == shared && link.st_uid != info.st_uid &&
      link.st_uid != geteuid()) {
    set_refusal(error, path,
                "a symbolic link in a sticky world-writable directory is "
                "followed only when the directory's owner or you own it");
    return false;
  }
  return true;
}

// Where the link at `path` points, as a path from the current directory.
char *link_target(const char *path, GError **error) {
  std::array<char, PATH_MAX> buffer;
  const ssize_t length = readlink(path, buffer.data(), buffer.size());
  if (length < 0 || static_cast<size_t>(length) == buffer.size()) {
    set_file_error(error, length < 0 ? errno : ENAMETOOLONG,
                   "failed to follow the symbolic link", path);
    return nullptr;
  }
  g_autofree char *points_to =
      g_strndup(buffer.data(), static_cast<gsize>(length));
  if (g_path_is_absolute(points_to))
    return g_steal_pointer(&points_to);
  g_autofree char *directory = g_path_get_dirname(path);
  return g_build_filename(directory, points_to, nullptr);
}

// Why the file that the link at `link` leads to, whose path in the link
// names no file, is not one to replace, or nullptr when the link dangles.
// A link of /proc (/proc/self/fd/0, /dev/stdin) leads to a pipe, a socket
// or a removed file, which the kernel follows but no path names.
const char *nameless_target(const char *link) {
  struct stat info;
  if (stat(link, &info) != 0)
    return nullptr;
  if (S_ISFIFO(info.st_mode))
    return "it is a pipe; only a regular file is replaced";
  if (const char *reason = not_regular(info.st_mode))
    return reason;
  return "it leads to a file that no name leads to, which a rename cannot "
         "replace";
}

// The directory of `path`, from the root when the current directory has a
// name: messages then name the real directory, never '.'.
char *directory_of(const char *path) {
  char *directory = g_path_get_dirname(path);
  if (g_path_is_absolute(directory))
    return directory;
  char *current = getcwd(nullptr, 0);
  if (current == nullptr)
    return directory;
  char *absolute = strcmp(directory, ".") == 0
                       ? g_strdup(current)
                       : g_build_filename(current, directory, nullptr);
  free(current);
  g_free(directory);
  return absolute;
}

} // namespace

bool resolve_update_target(const char *path, update_target &target,
                           GError **error) {
  g_autofree char *current = g_strdup(path);
  g_autofree char *via = nullptr; // the last link followed
  for (int links = 0;; ++links) {
    struct stat info;
    if (lstat(current, &info) != 0) {
      if (errno != ENOENT) {
        set_file_error(error, errno, "failed to look up", current);
        return false;
      }
      const char *reason = via != nullptr ? nameless_target(via) : nullptr;
      if (reason != nullptr) {
        set_refusal(error, path, reason);
        return false;
      }
      break; // the file to create, where a dangling link points
    }
    if (!S_ISLNK(info.st_mode))
      break;
    if (links == MAX_SYMLINKS) {
      set_file_error(error, ELOOP, "failed to follow the symbolic link", path);
      return false;
    }
    if (!may_follow(current, info, error))
      return false;
    char *next = link_target(current, error);
    if (next == nullptr)
      return false;
    g_free(via);
    via = std::exchange(current, next);
  }
  // "dir/" has a name only as a directory; its last part is no file in it.
  if (g_str_has_suffix(current, G_DIR_SEPARATOR_S)) {
    set_refusal(error, current, "a path that ends in '/' names a directory");
    return false;
  }
  target.directory = directory_of(current);
  target.name = g_path_get_basename(current);
  target.path = g_steal_pointer(&current);
  return true;
}

void clear_update_target(update_target &target) {
  g_clear_pointer(&target.path, g_free);
  g_clear_pointer(&target.directory, g_free);
  g_clear_pointer(&target.name, g_free);
}

int open_target_directory(const update_target &target, GError **error) {
  const int fd = open(target.directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    set_file_error(error, errno, "failed to open the directory of",
                   target.path);
  return fd;
}

char *path_from_root(int directory, const update_target &target) {
  char link[32];
  g_snprintf(link, sizeof link, "/proc/self/fd/%d", directory);
  g_autofree char *named = g_file_read_link(link, nullptr);
  if (named == nullptr || !g_path_is_absolute(named))
    return g_strdup(target.path);
  return g_build_filename(named, target.name, nullptr);
}
