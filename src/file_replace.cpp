// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
#include "file_replace.h"

#include "file_error.h"
#include "file_identity.h"
#include "file_lease.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace {

void set_refusal(GError **error, const char *path, const char *reason) {
  g_set_error(error, REPLACE_ERROR, REPLACE_ERROR_REFUSED, "refused '%s': %s",
              path, reason);
}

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

// Why a file of `mode` is not one to replace, or nullptr when it is.
const char *not_regular(mode_t mode) {
  if (S_ISREG(mode))
    return nullptr;
  if (S_ISDIR(mode))
    return "it is a directory; only a regular file is replaced";
  if (S_ISCHR(mode))
    return "it is a character device; only a regular file is replaced";
  if (S_ISBLK(mode))
    return "it is a block device; only a regular file is replaced";
  if (S_ISFIFO(mode))
    return "it is a FIFO; only a regular file is replaced";
  if (S_ISSOCK(mode))
    return "it is a socket; only a regular file is replaced";
  return "it is not a regular file; only a regular file is replaced";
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

// Whether the file open at `fd` is a mount point, a bind-mounted file say,
// which a rename cannot replace. The root of a mount on the same file
// system as its directory shows only in statx's attributes.
bool is_mount_point(int fd, int directory) {
  struct statx extended;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &extended) == 0 &&
      (extended.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0)
    return (extended.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  struct stat file, parent;
  return fstat(fd, &file) == 0 && fstat(directory, &parent) == 0 &&
         file.st_dev != parent.st_dev;
}

// Refuses, before a byte is read, a file whose replacement would not be
// the same file: anything but a regular file, a file with other names, a
// mount point.
bool check_replaceable(int fd, int directory, const update_target &target,
                       const struct stat &info, GError **error) {
  if (const char *reason = not_regular(info.st_mode)) {
    set_refusal(error, target.path, reason);
    return false;
  }
  if (info.st_nlink > 1) {
    g_autofree char *reason = g_strdup_printf(
        "it has %ju hard links, and replacing it would part them, the other "
        "names keeping the old content; remove the other names (find -samefile "
        "lists them) and run again",
        static_cast<uintmax_t>(info.st_nlink));
    set_refusal(error, target.path, reason);
    return false;
  }
  if (is_mount_point(fd, directory)) {
    set_refusal(error, target.path,
                "it is a mount point, which a rename cannot replace; it could "
                "only be written in place, which this tool never does");
    return false;
  }
  return true;
}

void set_too_large(GError **error, const char *path, size_t max_size) {
  set_too_large_error(error, REPLACE_ERROR, REPLACE_ERROR_TOO_LARGE, path,
                      max_size);
}

// Bytes asked of each read: a factory file fits one.
bool write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t wrote = write(fd, content.data(), content.size());
    if (wrote < 0 && errno == EINTR)
      continue;
    if (wrote < 0)
      return false;
    content.remove_prefix(static_cast<size_t>(wrote));
  }
  return true;
}

// What a temporary file's name adds to the part taken from the file's.
constexpr std::string_view TEMPORARY_TAG = ".kelvaron_set-";
constexpr size_t TEMPORARY_SUFFIX = 6;

// ".Kelvaron.txt.kelvaron_set-" for the target: what the names of its
// temporary files start with. A long name is cut, so that the temporary's
// name fits NAME_MAX wherever the file's does.
char *temporary_prefix(const update_target &target) {
  const size_t room = NAME_MAX - 1 - TEMPORARY_TAG.size() - TEMPORARY_SUFFIX;
  const size_t kept = std::min(strlen(target.name), room);
  return g_strdup_printf(".%.*s%s", static_cast<int>(kept), target.name,
                         TEMPORARY_TAG.data());
}

// Creates a new file `prefix` and six random letters in `directory`, for
// this run alone, with `mode` under the umask or the directory's default
// ACL; sets `name` to its name. Returns its descriptor, or -1.
int create_temporary(int directory, const char *prefix, mode_t mode,
                     char *&name) {
  static constexpr std::string_view letters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::array<unsigned char, TEMPORARY_SUFFIX> random{};
    // Early at boot the kernel may have no randomness yet: the clock does.
    if (getrandom(random.data(), random.size(), GRND_NONBLOCK) !=
        static_cast<ssize_t>(random.size())) {
      const auto now = static_cast<guint64>(g_get_real_time() + attempt);
      for (size_t i = 0; i < random.size(); ++i)
        random[i] = static_cast<unsigned char>(now >> (8 * i));
    }
    std::array<char, TEMPORARY_SUFFIX + 1> suffix{};
    for (size_t i = 0; i < random.size(); ++i)
      suffix[i] = letters[random[i] % letters.size()];
    name = g_strconcat(prefix, suffix.data(), nullptr);
    const int fd =
        openat(directory, name,
               O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST)
      return fd;
    g_clear_pointer(&name, g_free);
  }
  errno = EEXIST;
  return -1;
}

// A temporary file of this run, which goes with the guard unless it was
// renamed into place: every failure after its creation removes it.
struct temporary_file {
  int directory;
  char *name = nullptr;
  int fd = -1; // open until it is written and flushed

  explicit temporary_file(int beside) : directory(beside) {}
  temporary_file(const temporary_file &) = delete;
  temporary_file &operator=(const temporary_file &) = delete;
  ~temporary_file() {
    if (fd >= 0)
      close(fd);
    if (name != nullptr)
      unlinkat(directory, name, 0);
    g_free(name);
  }
  // Its name is the target's now.
  void renamed() { g_clear_pointer(&name, g_free); }
};

// How a step that another program can race ends: done, stopped by what
// the other program did to the target (changed it, or opened it for
// writing), or failed with errno set.
enum class race_outcome : uint8_t { done, changed, opened, failed };

// Whether another program opened the leased file for writing since it was
// leased; if so, the lease is given up at once, since that program's open
// waits until then.
bool opened_by_another(const source_file &source) {
  if (source.lease != lease_outcome::held || !lease_broken())
    return false;
  give_up_lease(source.fd);
  return true;
}

// Whether the file at the target is still the one that was read (or there
// is still none): another program that ignores the lock, an editor say, may
// have replaced or written it since. Leaves errno set when the look fails.
race_outcome look_since_read(int directory, const update_target &target,
                             const source_file &source) {
  struct stat now;
  if (fstatat(directory, target.name, &now, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT)
      return race_outcome::failed;
    return source.exists ? race_outcome::changed : race_outcome::done;
  }
  const struct stat &was = source.info;
  const bool same = source.exists && now.st_dev == was.st_dev &&
                    now.st_ino == was.st_ino && now.st_size == was.st_size &&
                    now.st_mtim.tv_sec == was.st_mtim.tv_sec &&
                    now.st_mtim.tv_nsec == was.st_mtim.tv_nsec &&
                    now.st_ctim.tv_sec == was.st_ctim.tv_sec &&
                    now.st_ctim.tv_nsec == was.st_ctim.tv_nsec;
  return same ? race_outcome::done : race_outcome::changed;
}

// Renames `temporary` to the target, where there was no file. It does not
// replace one that another program made after the look, which no look can
// rule out (changed). Where the kernel or file system cannot refuse that,
// the look has to do. Leaves errno set when it fails.
race_outcome rename_into_place(int directory, const char *temporary,
                               const update_target &target) {
  if (renameat2(directory, temporary, directory, target.name,
                RENAME_NOREPLACE) == 0)
    return race_outcome::done;
  if (errno == EEXIST)
    return race_outcome::changed;
  if (errno != EINVAL && errno != ENOSYS)
    return race_outcome::failed;
  return renameat(directory, temporary, directory, target.name) == 0
             ? race_outcome::done
             : race_outcome::failed;
}

// Whether a raced step was done; else sets `error`: another program's
// change, or the step's failure, `failed` saying what it was.
bool raced_step_done(race_outcome outcome, const char *failed,
                     const update_target &target, GError **error) {
  switch (outcome) {
  case race_outcome::done:
    return true;
  case race_outcome::changed:
    g_set_error(error, REPLACE_ERROR, REPLACE_ERROR_CHANGED,
                "another program changed '%s' during the run; nothing was "
                "written",
                target.path);
    return false;
  case race_outcome::opened:
    g_set_error(error, REPLACE_ERROR, REPLACE_ERROR_CHANGED,
                "another program opened '%s' for writing during the run; "
                "nothing was written",
                target.path);
    return false;
  case race_outcome::failed:
    set_file_error(error, errno, failed, target.path);
    return false;
  }
  return false;
}

// Makes the renamed file's name durable where the directory's flush does
// not. On FAT a file's directory entry also holds its first cluster and
// size, and the kernel fills them in only when it writes the file's inode:
// after the rename the flushed entry still points at the replaced file's
// clusters, which the rename freed, and a power cut leaves the name empty
// or on foreign data. Flushing the file itself writes its entry. Elsewhere
// (ext4 and ubifs, as power cuts show) the directory's flush carries the
// rename, and one look at the file system spares a third flush. A file
// that is no longer ours by now (another program replaced it) is flushed
// all the same.
bool flush_renamed_entry(int directory, const char *name) {
  struct statfs fs;
  if (fstatfs(directory, &fs) == 0 && fs.f_type != MSDOS_SUPER_MAGIC)
    return true;
  const int fd =
      openat(directory, name,
             O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0)
    return false;
  const bool flushed = fsync(fd) == 0;
  const int errnum = errno;
  close(fd);
  errno = errnum;
  return flushed;
}

// Whether the file that the exchange took out of the target, now at the
// temporary's name, is the one that was read. The exchange set its change
// time; its size and modification time are its own.
bool exchanged_out_is_source(int directory, const char *name,
                             const source_file &source) {
  struct stat out;
  const struct stat &was = source.info;
  return fstatat(directory, name, &out, AT_SYMLINK_NOFOLLOW) == 0 &&
         out.st_dev == was.st_dev && out.st_ino == was.st_ino &&
         out.st_size == was.st_size &&
         out.st_mtim.tv_sec == was.st_mtim.tv_sec &&
         out.st_mtim.tv_nsec == was.st_mtim.tv_nsec;
}

// How replacing an existing file ends.
enum class replace_outcome : uint8_t {
  failed,                // nothing replaced; `error` is set
  replaced,              // the new file is in place, the old one removed
  replaced_while_opened, // in place, but another program opened the old
                         // file for writing meanwhile: what it writes is lost
};

// Replaces the existing target by `temporary`. Exchanged, not renamed over
// it: what comes out can be looked at, and goes back in when another
// program replaced or changed the file since the look, or opened it for
// writing, which leaves that program's file as it made it. Where the file
// system cannot exchange (EINVAL: jffs2, FAT before Linux 6.0), a plain
// rename, after which there is nothing to look at or swap back.
replace_outcome replace_existing(int directory, temporary_file &temporary,
                                 const update_target &target,
                                 const source_file &source, GError **error) {
  if (renameat2(directory, temporary.name, directory, target.name,
                RENAME_EXCHANGE) != 0) {
    if (errno == ENOENT) { // removed since the look
      raced_step_done(race_outcome::changed, nullptr, target, error);
      return replace_outcome::failed;
    }
    if ((errno != EINVAL && errno != ENOSYS) ||
        renameat(directory, temporary.name, directory, target.name) != 0) {
      raced_step_done(race_outcome::failed, "failed to replace", target, error);
      return replace_outcome::failed;
    }
    temporary.renamed();
    give_up_lease(source.fd);
    return source.lease == lease_outcome::held && lease_broken()
               ? replace_outcome::replaced_while_opened
               : replace_outcome::replaced;
  }
  // Once the lease is given up, no open can show any more; one that came
  // before, and waited for it, goes to the old file, which still has a name
  // to swap back to.
  race_outcome outcome = race_outcome::done;
  if (!exchanged_out_is_source(directory, temporary.name, source))
    outcome = race_outcome::changed;
  give_up_lease(source.fd);
  if (source.lease == lease_outcome::held && lease_broken())
    outcome = race_outcome::opened;
  if (outcome == race_outcome::done) {
    unlinkat(directory, temporary.name, 0); // the old file
    temporary.renamed();
    return replace_outcome::replaced;
  }
  if (renameat2(directory, temporary.name, directory, target.name,
                RENAME_EXCHANGE) != 0) {
    // The other program's file keeps the temporary's name, which the next
    // run would remove as a killed run's.
    g_set_error(error, REPLACE_ERROR, REPLACE_ERROR_OTHER_CHANGE_LOST,
                "the change is in place, but another program changed '%s' "
                "during the run, and putting its file back failed: %s; its "
                "file is '%s' beside it: move it before the next run, which "
                "would remove it",
                target.path, g_strerror(errno), temporary.name);
    temporary.renamed();
    return replace_outcome::failed;
  }
  raced_step_done(outcome, nullptr, target, error);
  return replace_outcome::failed;
}

// Whether the caller may write the file itself: a file its owner made
// read-only is not replaced behind its mode, as a shell's >> would not
// write it either. Root may write any file. Only a plain "no" refuses: a
// read-only file system or an immutable file fail later, where they are
// named.
bool check_writable(int directory, const update_target &target,
                    const source_file &source, GError **error) {
  if (faccessat(directory, target.name, W_OK,
                AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0 ||
      errno != EACCES)
    return true;
  g_autofree char *reason =
      g_strdup_printf("you cannot write it (mode %04o)",
                      static_cast<unsigned>(source.info.st_mode & 07777));
  set_refusal(error, target.path, reason);
  return false;
}

// Refuses, before anything is written, what the run must not write: more
// than the reader takes, a file that another program has open for writing,
// one the caller could not write.
bool check_may_replace(int directory, const update_target &target,
                       const source_file &source, std::string_view content,
                       GError **error) {
  if (content.size() > source.max_size) {
    g_set_error(error, REPLACE_ERROR, REPLACE_ERROR_RESULT_TOO_LARGE,
                "the new content of '%s' would be larger than %zu MiB, which "
                "the reader refuses; nothing was written",
                target.path, source.max_size / (size_t{1024} * 1024));
    return false;
  }
  if (source.lease == lease_outcome::open_for_writing) {
    g_set_error(error, REPLACE_ERROR, REPLACE_ERROR_CHANGED,
                "another program has '%s' open for writing; nothing was "
                "written",
                target.path);
    return false;
  }
  return !source.exists || check_writable(directory, target, source, error);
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

constexpr size_t READ_CHUNK = size_t{64} * 1024;

bool read_all(int fd, const char *path, size_t max_size, GString *bytes,
              GError **error) {
  for (;;) {
    if (bytes->len > max_size) {
      set_too_large(error, path, max_size);
      return false;
    }
    const size_t had = bytes->len;
    g_string_set_size(bytes, had + READ_CHUNK);
    const ssize_t got = read(fd, bytes->str + had, READ_CHUNK);
    g_string_set_size(bytes,
                      had + static_cast<size_t>(std::max<ssize_t>(got, 0)));
    if (got == 0)
      return true;
    if (got < 0 && errno != EINTR) {
      set_file_error(error, errno, "failed to read", path);
      return false;
    }
  }
}

GQuark replace_error_quark() {
  return g_quark_from_static_string("kelvaron-replace");
}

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

bool read_source_file(int directory, const update_target &target,
                      size_t max_size, source_file &source, GError **error) {
  source.bytes = g_string_new(nullptr);
  source.fd = -1;
  source.max_size = max_size;
  // Looked at before it is opened: opening a device can act (a watchdog
  // starts counting), and a FIFO's open can wait for a writer.
  source.exists =
      fstatat(directory, target.name, &source.info, AT_SYMLINK_NOFOLLOW) == 0;
  if (!source.exists) {
    if (errno == ENOENT)
      return true;
    set_file_error(error, errno, "failed to open", target.path);
    return false;
  }
  if (const char *reason = not_regular(source.info.st_mode)) {
    set_refusal(error, target.path, reason);
    return false;
  }
  // Everything from here on comes from this one descriptor. Without
  // blocking and without following: what the path holds now may not be
  // what was looked at.
  source.fd = openat(directory, target.name,
                     O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  // Leased before the look and the read: from here on, another program's
  // open for writing shows, and what was read is what the file held.
  if (source.fd >= 0)
    source.lease = take_read_lease(source.fd);
  if (source.fd < 0 || fstat(source.fd, &source.info) != 0) {
    set_file_error(error, errno, "failed to open", target.path);
    return false;
  }
  if (!check_replaceable(source.fd, directory, target, source.info, error))
    return false;
  if (static_cast<uint64_t>(source.info.st_size) > max_size) {
    set_too_large(error, target.path, max_size);
    return false;
  }
  return read_all(source.fd, target.path, max_size, source.bytes, error);
}

void clear_source_file(source_file &source) {
  if (source.fd >= 0)
    close(source.fd);
  source.fd = -1;
  if (source.bytes != nullptr)
    g_string_free(source.bytes, TRUE);
  source.bytes = nullptr;
}

void remove_stale_temporaries(int directory, const update_target &target) {
  g_autofree char *prefix = temporary_prefix(target);
  const size_t length = strlen(prefix) + TEMPORARY_SUFFIX;
  // A descriptor of its own: reading the directory moves its offset.
  const int fd = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *dir = fd >= 0 ? fdopendir(fd) : nullptr;
  if (dir == nullptr) {
    if (fd >= 0)
      close(fd);
    return;
  }
  while (const dirent *entry = readdir(dir)) {
    if (g_str_has_prefix(entry->d_name, prefix) &&
        strlen(entry->d_name) == length)
      unlinkat(directory, entry->d_name, 0);
  }
  closedir(dir);
}

bool replace_file(int directory, const update_target &target,
                  const source_file &source, std::string_view content,
                  GError **error) {
  if (!check_may_replace(directory, target, source, content, error))
    return false;
  // Durability, step by step. The new bytes go to a temporary file in the
  // file's own directory, since a rename is atomic only within one. It
  // replaces a file with the file's mode, given once its ACL is in place:
  // until then, only its owner may open it. A new file takes its mode as a
  // shell's redirection would, under the umask or the default ACL.
  g_autofree char *prefix = temporary_prefix(target);
  temporary_file temporary{directory};
  temporary.fd = create_temporary(
      directory, prefix, source.exists ? 0600 : NEW_FILE_MODE, temporary.name);
  if (temporary.fd < 0 && errno == EACCES) {
    g_autofree char *reason = g_strdup_printf(
        "you cannot write its directory '%s', where its new version is made "
        "and renamed into place; this tool never writes a file in place",
        target.directory);
    set_refusal(error, target.path, reason);
    return false;
  }
  if (temporary.fd < 0) {
    set_file_error(error, errno, "failed to create a file beside", target.path);
    return false;
  }
  // The bytes and what the file was, all before the flush, and the flush
  // before the rename: the name never leads to bytes not yet on the disk.
  if (source.exists &&
      !keep_inode_flags(source.fd, temporary.fd, target.path, error))
    return false;
  if (!write_all(temporary.fd, content)) {
    set_file_error(error, errno, "failed to write", target.path);
    return false;
  }
  if (!keep_identity(source.fd, source.exists ? &source.info : nullptr,
                     temporary.fd, target.path, error))
    return false;
  if (fsync(temporary.fd) != 0) {
    set_file_error(error, errno, "failed to flush", target.path);
    return false;
  }
  // NFS reports a deferred write error only here.
  const int closed = close(std::exchange(temporary.fd, -1));
  if (closed != 0) {
    set_file_error(error, errno, "failed to write", target.path);
    return false;
  }
  // Right before the rename, so that another program's window is the
  // smallest this side of the kernel.
  if (opened_by_another(source))
    return raced_step_done(race_outcome::opened, nullptr, target, error);
  if (!raced_step_done(look_since_read(directory, target, source),
                       "failed to look up", target, error))
    return false;
  // Within the locked directory's descriptor, so that no change to the
  // path's directories since it was opened can redirect it.
  replace_outcome outcome = replace_outcome::replaced;
  if (source.exists) {
    outcome = replace_existing(directory, temporary, target, source, error);
    if (outcome == replace_outcome::failed)
      return false;
  } else if (!raced_step_done(
                 rename_into_place(directory, temporary.name, target),
                 "failed to replace", target, error)) {
    return false;
  } else {
    temporary.renamed();
  }
  // The rename itself is durable only once the directory is flushed (and,
  // on FAT, the renamed file). By now the new content is in place: saying
  // "Could not write" would lie.
  if (fsync(directory) != 0 || !flush_renamed_entry(directory, target.name)) {
    g_set_error(error, REPLACE_ERROR, REPLACE_ERROR_NOT_DURABLE,
                "the change is in place, but flushing the directory failed: "
                "%s; it may not survive a power cut",
                g_strerror(errno));
    return false;
  }
  if (outcome == replace_outcome::replaced_while_opened) {
    g_set_error(error, REPLACE_ERROR, REPLACE_ERROR_OTHER_CHANGE_LOST,
                "the change is in place, but another program opened '%s' for "
                "writing as it was replaced, on a file system that cannot "
                "exchange files; what it writes goes to the old file, which "
                "no name leads to",
                target.path);
    return false;
  }
  return true;
}
