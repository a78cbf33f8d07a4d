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
// What the previous version's name adds: a word of other than six letters,
// so that the sweep of temporary files never takes it.
constexpr std::string_view PREVIOUS_WORD = "previous";
static_assert(PREVIOUS_WORD.size() != TEMPORARY_SUFFIX);

// "." and as much of the target's name as leaves room for `added` in
// NAME_MAX, then the tag: a name beside the target's that fits wherever
// its does.
char *name_beside(const update_target &target, size_t added) {
  const size_t room = NAME_MAX - 1 - TEMPORARY_TAG.size() - added;
  const size_t kept = std::min(strlen(target.name), room);
  return g_strdup_printf(".%.*s%s", static_cast<int>(kept), target.name,
                         TEMPORARY_TAG.data());
}

// ".Kelvaron.txt.kelvaron_set-" for the target: what the names of its
// temporary files start with.
char *temporary_prefix(const update_target &target) {
  return name_beside(target, TEMPORARY_SUFFIX);
}

// `prefix` and six random letters: a temporary file's name.
char *temporary_name(const char *prefix, int attempt) {
  static constexpr std::string_view letters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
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
  return g_strconcat(prefix, suffix.data(), nullptr);
}

// Tries this many names before it gives up: each is taken by chance only.
constexpr int NAME_ATTEMPTS = 100;

// Creates a new file of a temporary name in `directory`, for this run
// alone, with `mode` under the umask or the directory's default ACL; sets
// `name` to its name. Returns its descriptor, or -1.
int create_temporary(int directory, const char *prefix, mode_t mode,
                     char *&name) {
  for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
    name = temporary_name(prefix, attempt);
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

// Renames `from` to `to`, where there was no file. It does not replace
// one that another program made after the look, which no look can rule
// out (changed). Where the kernel or file system cannot refuse that, the
// look has to do. Leaves errno set when it fails.
race_outcome rename_without_replacing(int directory, const char *from,
                                      const char *to) {
  if (renameat2(directory, from, directory, to, RENAME_NOREPLACE) == 0)
    return race_outcome::done;
  if (errno == EEXIST)
    return race_outcome::changed;
  if (errno != EINVAL && errno != ENOSYS)
    return race_outcome::failed;
  return renameat(directory, from, directory, to) == 0 ? race_outcome::done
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

// Makes the renames in `directory` durable. Elsewhere (ext4 and ubifs,
// as power cuts show) the directory's flush carries them. On FAT a file's
// directory entry also holds its first cluster and size, which the kernel
// fills in only when it writes the file's inode, and the renamed files'
// entries share a directory block: after the renames a flushed entry still
// says its file is empty, or points at clusters a rename freed, and
// flushing one file writes the block with the other's entry not yet set
// (power cuts left the previous version empty so). A flush of the whole
// file system writes every inode first, then the blocks: the directory's
// reaches the disk with each entry whole. A file that is no longer ours by
// now (another program replaced it) is flushed all the same.
bool flush_renames(int directory, bool fat) {
  if (fat && syncfs(directory) != 0)
    return false;
  return fsync(directory) == 0;
}

bool on_fat(int directory) {
  struct statfs fs;
  return fstatfs(directory, &fs) == 0 && fs.f_type == MSDOS_SUPER_MAGIC;
}

// Whether the file at `name` is the one that was read as `source`, after
// an exchange moved it there: the exchange set its change time; its size
// and modification time are its own.
bool is_file_read(int directory, const char *name, const source_file &source) {
  struct stat out;
  const struct stat &was = source.info;
  return fstatat(directory, name, &out, AT_SYMLINK_NOFOLLOW) == 0 &&
         out.st_dev == was.st_dev && out.st_ino == was.st_ino &&
         out.st_size == was.st_size &&
         out.st_mtim.tv_sec == was.st_mtim.tv_sec &&
         out.st_mtim.tv_nsec == was.st_mtim.tv_nsec;
}

// How exchanging a file into the target's place ends.
enum class exchange_outcome : uint8_t {
  exchanged,       // the file is in place; the old one has its name
  cannot_exchange, // the file system cannot exchange; nothing changed
  failed,          // nothing changed; `error` is set
  other_file_out,  // the file is in place, but another program's, taken
                   // out, could not go back and has its name; `error` set
};

// Exchanges the file `incoming` with the existing target, rather than
// renaming it over: what comes out can be looked at, and goes back in when
// another program replaced or changed the file since the look, or opened it
// for writing, which leaves that program's file as it made it. A file
// system that cannot exchange (EINVAL: jffs2, FAT before Linux 6.0) is the
// caller's to replace otherwise.
exchange_outcome exchange_into_place(int directory, const char *incoming,
                                     const update_target &target,
                                     const source_file &source,
                                     const source_file *incoming_read,
                                     GError **error) {
  if (renameat2(directory, incoming, directory, target.name, RENAME_EXCHANGE) !=
      0) {
    if (errno == EINVAL || errno == ENOSYS)
      return exchange_outcome::cannot_exchange;
    raced_step_done(errno == ENOENT ? race_outcome::changed // removed since
                                    : race_outcome::failed,
                    "failed to replace", target, error);
    return exchange_outcome::failed;
  }
  // Once the lease is given up, no open can show any more; one that came
  // before, and waited for it, goes to the old file, which still has a name
  // to swap back to.
  race_outcome outcome = race_outcome::done;
  // What went in, when it was read (an undo's previous version), is
  // looked at too: it was not leased.
  if (!is_file_read(directory, incoming, source) ||
      (incoming_read != nullptr &&
       !is_file_read(directory, target.name, *incoming_read)))
    outcome = race_outcome::changed;
  give_up_lease(source.fd);
  if (source.lease == lease_outcome::held && lease_broken())
    outcome = race_outcome::opened;
  if (outcome == race_outcome::done)
    return exchange_outcome::exchanged;
  if (renameat2(directory, incoming, directory, target.name, RENAME_EXCHANGE) !=
      0) {
    // The other program's file keeps the incoming name, which the next
    // run would remove as a killed run's, or replace as the previous
    // version.
    g_set_error(error, REPLACE_ERROR, REPLACE_ERROR_OTHER_CHANGE_LOST,
                "the change is in place, but another program changed '%s' "
                "during the run, and putting its file back failed: %s; its "
                "file is '%s' beside it: move it before the next run, which "
                "would remove it",
                target.path, g_strerror(errno), incoming);
    return exchange_outcome::other_file_out;
  }
  raced_step_done(outcome, nullptr, target, error);
  return exchange_outcome::failed;
}

// How renaming over the target ends.
enum class rename_outcome : uint8_t {
  failed,                // nothing replaced; `error` is set
  replaced,              // the file is in place, the old one gone
  replaced_while_opened, // in place, but another program opened the old
                         // file for writing meanwhile: what it writes is lost
};

// Renames `incoming` over the target, where the file system cannot
// exchange: nothing comes out to look at or swap back.
rename_outcome rename_over(int directory, const char *incoming,
                           const update_target &target,
                           const source_file &source, GError **error) {
  if (renameat(directory, incoming, directory, target.name) != 0) {
    raced_step_done(race_outcome::failed, "failed to replace", target, error);
    return rename_outcome::failed;
  }
  give_up_lease(source.fd);
  return source.lease == lease_outcome::held && lease_broken()
             ? rename_outcome::replaced_while_opened
             : rename_outcome::replaced;
}

void set_opened_while_renamed(GError **error, const update_target &target) {
  g_set_error(error, REPLACE_ERROR, REPLACE_ERROR_OTHER_CHANGE_LOST,
              "the change is in place, but another program opened '%s' for "
              "writing as it was replaced, on a file system that cannot "
              "exchange files; what it writes goes to the old file, which "
              "no name leads to",
              target.path);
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

// Whether another program had the file read as `source`, at `target`,
// open for writing when it was leased; if so, `error` says so.
bool open_for_writing(const source_file &source, const update_target &target,
                      GError **error) {
  if (source.lease != lease_outcome::open_for_writing)
    return false;
  g_set_error(error, REPLACE_ERROR, REPLACE_ERROR_CHANGED,
              "another program has '%s' open for writing; nothing was "
              "written",
              target.path);
  return true;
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
  return !open_for_writing(source, target, error) &&
         (!source.exists || check_writable(directory, target, source, error));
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

// The previous version's name beside the target, or nullptr for a name
// too long to take it whole: cut as a temporary's is, two files' names
// could lead to one previous version.
char *previous_name(const update_target &target) {
  if (strlen(target.name) + 1 + TEMPORARY_TAG.size() + PREVIOUS_WORD.size() >
      NAME_MAX)
    return nullptr;
  return g_strconcat(".", target.name, TEMPORARY_TAG.data(),
                     PREVIOUS_WORD.data(), nullptr);
}

// A step of writing a new file failed. Where the file system is full, the
// message says what must fit: the new file beside the old one, which stays
// until the new one is in place, and the previous version.
void set_write_failure(GError **error, int errnum, const char *failed,
                       const update_target &target, const source_file &source) {
  if (errnum != ENOSPC && errnum != EDQUOT) {
    set_file_error(error, errnum, failed, target.path);
    return;
  }
  g_set_error(error, REPLACE_ERROR, REPLACE_ERROR_NO_ROOM,
              "there is no room for a new version of '%s'%s: %s; nothing was "
              "changed",
              target.path,
              source.exists ? " beside the old one and any previous version"
                            : "",
              g_strerror(errnum));
}

// Creates a temporary file beside the target, for new content or a copy of
// the source: with the file's mode given once its ACL is in place (until
// then, only its owner may open it), or, for a new file, the mode a shell's
// redirection would give it, under the umask or the default ACL.
bool create_beside(int directory, const update_target &target,
                   const source_file &source, temporary_file &temporary,
                   GError **error) {
  g_autofree char *prefix = temporary_prefix(target);
  temporary.fd = create_temporary(
      directory, prefix, source.exists ? 0600 : NEW_FILE_MODE, temporary.name);
  if (temporary.fd >= 0)
    return true;
  if (errno == EACCES) {
    g_autofree char *reason = g_strdup_printf(
        "you cannot write its directory '%s', where its new version is made "
        "and renamed into place; this tool never writes a file in place",
        target.directory);
    set_refusal(error, target.path, reason);
  } else {
    set_write_failure(error, errno, "failed to create a file beside", target,
                      source);
  }
  return false;
}

// Writes `content` to `temporary` with what it keeps of the source, and
// closes it: the bytes and what the file was all before the flush, and the
// flush before any rename, so that a name never leads to bytes not yet on
// the disk.
bool write_temporary(temporary_file &temporary, const source_file &source,
                     std::string_view content, const update_target &target,
                     GError **error) {
  if (source.exists &&
      !keep_inode_flags(source.fd, temporary.fd, target.path, error))
    return false;
  if (!write_all(temporary.fd, content)) {
    set_write_failure(error, errno, "failed to write", target, source);
    return false;
  }
  if (!keep_identity(source.fd, source.exists ? &source.info : nullptr,
                     temporary.fd, target.path, error))
    return false;
  if (fsync(temporary.fd) != 0) {
    set_write_failure(error, errno, "failed to flush", target, source);
    return false;
  }
  // NFS reports a deferred write error only here.
  if (close(std::exchange(temporary.fd, -1)) != 0) {
    set_write_failure(error, errno, "failed to write", target, source);
    return false;
  }
  return true;
}

// Whether the target is still the file that was read, and no other program
// opened it for writing since. Checked right before the rename, so that
// another program's window is the smallest this side of the kernel.
bool still_as_read(int directory, const update_target &target,
                   const source_file &source, GError **error) {
  if (opened_by_another(source))
    return raced_step_done(race_outcome::opened, nullptr, target, error);
  return raced_step_done(look_since_read(directory, target, source),
                         "failed to look up", target, error);
}

// The previous version, moved out of the way of the one a write keeps, to
// a temporary file's name: a kill from here until the new previous version
// is in place leaves none, never an older one that an undo would take for
// it, and the next run's sweep removes it. It goes back unless the change
// went in.
struct previous_set_aside {
  int directory;
  const char *previous; // its name
  char *name = nullptr; // its name now, or nullptr when there was none
  bool put_back = true;

  previous_set_aside(int beside, const char *previous_version)
      : directory(beside), previous(previous_version) {}
  previous_set_aside(const previous_set_aside &) = delete;
  previous_set_aside &operator=(const previous_set_aside &) = delete;
  ~previous_set_aside() {
    if (name == nullptr)
      return;
    if (put_back)
      renameat(directory, name, directory, previous);
    else
      unlinkat(directory, name, 0);
    g_free(name);
  }
  // Removes it, and flushes its removal when `flush` says so: the older
  // identity does not outlive the run on the disk. A removal that does not
  // reach the disk leaves a temporary's name, which the next run removes.
  void remove(bool flush) {
    if (name != nullptr && unlinkat(directory, name, 0) == 0 && flush)
      fsync(directory);
    g_clear_pointer(&name, g_free);
  }
};

bool set_previous_aside(const update_target &target, previous_set_aside &aside,
                        GError **error) {
  g_autofree char *prefix = temporary_prefix(target);
  for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
    aside.name = temporary_name(prefix, attempt);
    switch (
        rename_without_replacing(aside.directory, aside.previous, aside.name)) {
    case race_outcome::done:
      return true;
    case race_outcome::changed: // the name is taken: another
      g_clear_pointer(&aside.name, g_free);
      continue;
    case race_outcome::failed:
    case race_outcome::opened:
      g_clear_pointer(&aside.name, g_free);
      if (errno == ENOENT) // there is none
        return true;
      set_file_error(error, errno,
                     "failed to set aside the previous version of",
                     target.path);
      return false;
    }
  }
  set_file_error(error, EEXIST, "failed to set aside the previous version of",
                 target.path);
  return false;
}

// How a replacement ends.
enum class replace_result : uint8_t {
  not_replaced, // nothing changed; `error` is set
  replaced,     // done, durably
  in_place_but, // the change is in place, but `error` says what went wrong
};

// The old file, where neither keeping it as the previous version nor
// removing it went through: it keeps a temporary's name, which the next
// run removes.
struct old_file_left {
  const char *name = nullptr; // nullptr when it went as planned
  bool to_keep = false;       // whether it was to be the previous version
  int errnum = 0;             // why it did not
};

// The old file's step done: left where it failed, as `left` says.
old_file_left old_file_step(bool done, const char *name, bool to_keep) {
  if (done)
    return {};
  return {name, to_keep, errno};
}

// Makes the renames durable (flush_renames), removes the older previous
// version set aside, if any, and reports the outcome, the old file's with it.
// The removal goes before the directory's flush, which then carries it,
// except on FAT: a cut in the middle of a flush keeps some of its blocks,
// and FAT's table, which frees the removed file's clusters, lies before the
// directory whose entries stop naming them; the previous version's old
// entry then names freed clusters, which fsck cuts to an empty file (power
// cuts left it so). There it goes once the renames are on the disk, with a
// flush of its own.
replace_result flush_replacement(int directory, const update_target &target,
                                 const old_file_left &left,
                                 previous_set_aside *aside, GError **error) {
  const bool fat = on_fat(directory);
  if (aside != nullptr && !fat)
    aside->remove(false);
  // By now the change is in place: saying "Could not write" would lie.
  if (!flush_renames(directory, fat)) {
    g_set_error(error, REPLACE_ERROR, REPLACE_ERROR_NOT_DURABLE,
                "the change is in place, but flushing the directory failed: "
                "%s; it may not survive a power cut",
                g_strerror(errno));
    return replace_result::in_place_but;
  }
  if (aside != nullptr)
    aside->remove(true); // on FAT; elsewhere gone already
  if (left.name == nullptr)
    return replace_result::replaced;
  g_set_error(error, REPLACE_ERROR, REPLACE_ERROR_OLD_FILE_LEFT,
              "the change is in place, but %s the old file of '%s'%s failed: "
              "%s; it is '%s' beside it, which the next run removes",
              left.to_keep ? "keeping" : "removing", target.path,
              left.to_keep ? " as its previous version" : "",
              g_strerror(left.errnum), left.name);
  return replace_result::in_place_but;
}

// Replaces the target by the file `incoming` where the file system cannot
// exchange: a copy of the old file, made and flushed first, becomes the
// previous version when `keep` says so, since the rename over the old file
// ends it. The copy takes the previous version's name after the rename, so
// that a kill between the two leaves none. `incoming_target`, when not
// null, is the target that `incoming` was read from as `incoming_read`,
// looked at again right before the rename.
replace_result replace_by_rename(int directory, const char *incoming,
                                 const update_target &target,
                                 const source_file &source,
                                 const char *previous, bool keep,
                                 const update_target *incoming_target,
                                 const source_file *incoming_read,
                                 GError **error) {
  temporary_file copy{directory};
  if (keep &&
      (!create_beside(directory, target, source, copy, error) ||
       !write_temporary(copy, source, {source.bytes->str, source.bytes->len},
                        target, error) ||
       !still_as_read(directory, target, source, error)))
    return replace_result::not_replaced;
  if (incoming_target != nullptr &&
      !raced_step_done(
          look_since_read(directory, *incoming_target, *incoming_read),
          "failed to look up", *incoming_target, error))
    return replace_result::not_replaced;
  const rename_outcome renamed =
      rename_over(directory, incoming, target, source, error);
  if (renamed == rename_outcome::failed)
    return replace_result::not_replaced;
  const bool kept =
      keep && renameat(directory, copy.name, directory, previous) == 0;
  const old_file_left left = old_file_step(kept || !keep, copy.name, true);
  const replace_result result =
      flush_replacement(directory, target, left, nullptr, error);
  if (keep)
    copy.renamed(); // kept, or its name is in the message
  if (result == replace_result::replaced &&
      renamed == rename_outcome::replaced_while_opened) {
    set_opened_while_renamed(error, target);
    return replace_result::in_place_but;
  }
  return result;
}

// Replaces the existing target by `temporary`; the old file becomes the
// previous version, or goes.
replace_result replace_existing(int directory, temporary_file &temporary,
                                const update_target &target,
                                const source_file &source,
                                replaced_file old_file, GError **error) {
  g_autofree char *previous = previous_name(target);
  // A name too long for a previous version keeps none.
  const bool keep =
      old_file == replaced_file::kept_as_previous && previous != nullptr;
  previous_set_aside aside{directory, previous};
  if (keep && !set_previous_aside(target, aside, error))
    return replace_result::not_replaced;
  switch (exchange_into_place(directory, temporary.name, target, source,
                              nullptr, error)) {
  case exchange_outcome::failed:
    return replace_result::not_replaced;
  case exchange_outcome::other_file_out:
    temporary.renamed(); // it holds the other program's file
    return replace_result::in_place_but;
  case exchange_outcome::cannot_exchange: {
    const replace_result result =
        replace_by_rename(directory, temporary.name, target, source, previous,
                          keep, nullptr, nullptr, error);
    if (result != replace_result::not_replaced) {
      temporary.renamed();
      // Flushed as the exchange's path flushes it: the older identity does
      // not outlive the run on the disk under a temporary's name.
      aside.remove(true);
    }
    return result;
  }
  case exchange_outcome::exchanged:
    break;
  }
  // The old file has the temporary's name.
  const bool done =
      keep ? renameat(directory, temporary.name, directory, previous) == 0
           : unlinkat(directory, temporary.name, 0) == 0;
  const old_file_left left = old_file_step(done, temporary.name, keep);
  aside.put_back = false;
  const replace_result result =
      flush_replacement(directory, target, left, &aside, error);
  temporary.renamed(); // gone, kept, or its name is in the message
  return result;
}

// Who may have written the previous version that the file's own mode,
// group and owner do not let: its owner must be the file's, and its mode
// must let no group or other user write it whom the file's does not. In a
// directory others may write, another user may have put it there, or
// written it while its mode was looser than the file's is now, for root's
// undo to put in place. Why it is refused, or nullptr.
char *undo_refusal(const source_file &previous, const source_file &source) {
  const struct stat &was = previous.info, &file = source.info;
  if (was.st_uid != file.st_uid)
    return g_strdup_printf(
        "its owner (uid %ju) is not the file's (uid %ju), and may have made "
        "it; remove it, or give it the file's owner",
        static_cast<uintmax_t>(was.st_uid),
        static_cast<uintmax_t>(file.st_uid));
  const bool others_write =
      (was.st_mode & S_IWOTH) != 0 && (file.st_mode & S_IWOTH) == 0;
  const bool group_writes =
      (was.st_mode & S_IWGRP) != 0 &&
      ((file.st_mode & S_IWGRP) == 0 || was.st_gid != file.st_gid);
  if (!others_write && !group_writes)
    return nullptr;
  return g_strdup_printf(
      "users the file does not let write it may have written it (mode %04o, "
      "the file's %04o); check it, and make its mode the file's",
      static_cast<unsigned>(was.st_mode & 07777),
      static_cast<unsigned>(file.st_mode & 07777));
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

bool previous_version_target(const update_target &target,
                             update_target &previous, GError **error) {
  previous.name = previous_name(target);
  if (previous.name == nullptr) {
    g_set_error(error, REPLACE_ERROR, REPLACE_ERROR_NO_PREVIOUS,
                "'%s' has no previous version: its name is too long to take "
                "one; nothing was changed",
                target.path);
    return false;
  }
  previous.directory = g_strdup(target.directory);
  previous.path = g_build_filename(target.directory, previous.name, nullptr);
  return true;
}

bool drop_previous_version(int directory, const update_target &target,
                           GError **error) {
  g_autofree char *previous = previous_name(target);
  if (previous == nullptr)
    return true;
  // On FAT a removal's flush can put FAT's table, which frees the file's
  // clusters, on the disk before the directory, whose entry still names
  // them: a cut between leaves the previous version empty, which an undo
  // would put in place (replayed power cuts did). There it is renamed to a
  // temporary's name first, and removed once the rename is on the disk.
  if (on_fat(directory)) {
    previous_set_aside aside{directory, previous};
    if (!set_previous_aside(target, aside, error))
      return false;
    aside.put_back = false;
    if (aside.name != nullptr && !flush_renames(directory, true)) {
      set_file_error(error, errno, "failed to flush the directory of",
                     target.path);
      return false;
    }
    aside.remove(true);
    return true;
  }
  if (unlinkat(directory, previous, 0) != 0) {
    if (errno == ENOENT)
      return true;
    set_file_error(error, errno, "failed to remove the previous version of",
                   target.path);
    return false;
  }
  if (fsync(directory) != 0) {
    set_file_error(error, errno, "failed to flush the directory of",
                   target.path);
    return false;
  }
  return true;
}

bool replace_file(int directory, const update_target &target,
                  const source_file &source, std::string_view content,
                  replaced_file old_file, GError **error) {
  if (!check_may_replace(directory, target, source, content, error))
    return false;
  // Durability, step by step. The new bytes go to a temporary file in the
  // file's own directory, since a rename is atomic only within one.
  temporary_file temporary{directory};
  if (!create_beside(directory, target, source, temporary, error) ||
      !write_temporary(temporary, source, content, target, error) ||
      !still_as_read(directory, target, source, error))
    return false;
  // Within the locked directory's descriptor, so that no change to the
  // path's directories since it was opened can redirect it.
  if (source.exists)
    return replace_existing(directory, temporary, target, source, old_file,
                            error) == replace_result::replaced;
  // The version before a new file is none: a previous version left by a
  // file removed since is another unit's, or an older one, and goes.
  g_autofree char *previous = previous_name(target);
  previous_set_aside aside{directory, previous};
  if (previous != nullptr && !set_previous_aside(target, aside, error))
    return false;
  if (!raced_step_done(
          rename_without_replacing(directory, temporary.name, target.name),
          "failed to replace", target, error))
    return false;
  temporary.renamed();
  aside.put_back = false;
  return flush_replacement(directory, target, {}, &aside, error) ==
         replace_result::replaced;
}

bool check_undo(int directory, const update_target &target,
                const source_file &source, const update_target &previous_target,
                const source_file &previous, GError **error) {
  if (!previous.exists) {
    g_set_error(error, REPLACE_ERROR, REPLACE_ERROR_NO_PREVIOUS,
                "'%s' has no previous version ('%s') to put back; nothing was "
                "changed",
                target.path, previous_target.path);
    return false;
  }
  if (!source.exists) {
    set_refusal(error, target.path,
                "there is no file to exchange with its previous version");
    return false;
  }
  if (open_for_writing(previous, previous_target, error) ||
      !check_may_replace(directory, target, source,
                         {previous.bytes->str, previous.bytes->len}, error))
    return false;
  g_autofree char *reason = undo_refusal(previous, source);
  if (reason != nullptr)
    set_refusal(error, previous_target.path, reason);
  return reason == nullptr;
}

bool undo_replace(int directory, const update_target &target,
                  const source_file &source,
                  const update_target &previous_target,
                  const source_file &previous, GError **error) {
  if (!check_undo(directory, target, source, previous_target, previous, error))
    return false;
  // Only the file's own lease tells of another program's open from here on;
  // the previous version is looked at again after the exchange.
  give_up_lease(previous.fd);
  const auto previous_unchanged = [&] {
    return raced_step_done(
        look_since_read(directory, previous_target, previous),
        "failed to look up", previous_target, error);
  };
  if (!still_as_read(directory, target, source, error) || !previous_unchanged())
    return false;
  const char *name = previous_target.name;
  switch (
      exchange_into_place(directory, name, target, source, &previous, error)) {
  case exchange_outcome::failed:
  case exchange_outcome::other_file_out:
    return false;
  case exchange_outcome::cannot_exchange:
    // The copy of the file takes a while: the previous version is looked
    // at again right before it is renamed over the file.
    return replace_by_rename(directory, name, target, source, name, true,
                             &previous_target, &previous,
                             error) == replace_result::replaced;
  case exchange_outcome::exchanged:
    break;
  }
  return flush_replacement(directory, target, {}, nullptr, error) ==
         replace_result::replaced;
}
