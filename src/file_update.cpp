// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
#include "file_update.h"

#include "fields.h"
#include "kelvaron_file.h"
#include "production_date.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>

namespace {

void clear_change(void *item) {
  g_free(static_cast<record_change *>(item)->value);
}

void clear_diff(void *item) {
  auto *diff = static_cast<record_diff *>(item);
  g_free(diff->old_value);
  g_free(diff->new_value);
}

void add_change(GArray *changes, int32_t key, const char *value) {
  record_change change{key, value != nullptr ? g_strdup(value) : nullptr};
  g_array_append_val(changes, change);
}

char *add_date_changes(GArray *changes, const char *value) {
  stored_date values{};
  if (value != nullptr) {
    if (char *reason = parse_production_date(value, values)) {
      char *refused = g_strdup_printf("not a production date: %s", reason);
      g_free(reason);
      return refused;
    }
  }
  for (size_t i = 0; i < values.size(); ++i) {
    // As the sample writes them: plain decimal numbers.
    g_autofree char *number =
        value != nullptr ? g_strdup_printf("%" G_GINT64_FORMAT, values[i])
                         : nullptr;
    add_change(changes, date_keys[i].key, number);
  }
  return nullptr;
}

// Where the loader saw the accepted lines.
struct line_finder {
  update_source &source;
  size_t offset = 0;
};

void on_line(void *context, std::string_view text,
             const line_reading &reading) {
  auto &finder = *static_cast<line_finder *>(context);
  if (reading.kind == line_kind::record) {
    const auto value = static_cast<size_t>(reading.separator + 2 - text.data());
    accepted_line line{finder.offset, text.size() + 2, value, reading.key};
    g_array_append_val(finder.source.lines, line);
  }
  finder.offset += text.size() + 2;
}

void on_end(void *context, std::string_view, bool) {
  auto &finder = *static_cast<line_finder *>(context);
  finder.source.insert_at = finder.offset;
}

// A copy of the value that `line` holds.
char *value_of(const update_source &source, const accepted_line &line) {
  return g_strndup(source.bytes->str + line.offset + line.value_offset,
                   line.length - line.value_offset - 2);
}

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

} // namespace

GArray *new_change_list() {
  GArray *changes = g_array_new(FALSE, FALSE, sizeof(record_change));
  g_array_set_clear_func(changes, clear_change);
  return changes;
}

GArray *new_diff_list() {
  GArray *diffs = g_array_new(FALSE, FALSE, sizeof(record_diff));
  g_array_set_clear_func(diffs, clear_diff);
  return diffs;
}

char *add_changes(GArray *changes, const char *name, const char *value) {
  gint64 key = -1;
  if (const field_def *row = find_field(name)) {
    switch (row->kind) {
    case field_kind::record:
      key = row->key;
      break;
    case field_kind::production_date:
      return add_date_changes(changes, value);
    }
  } else if (const std::optional<gint64> number = parse_plain_number(name)) {
    key = *number;
  }
  if (key < 0) {
    g_autofree char *fields = field_names(", ");
    return g_strdup_printf(
        "no field or key of that name (fields: %s; keys: 0 to %d)", fields,
        MAX_KELVARON_KEY);
  }
  // As typed: a key beyond 64 bits reads as the nearest limit.
  if (key > MAX_KELVARON_KEY)
    return g_strdup_printf("key %s is outside 0 to %d", name, MAX_KELVARON_KEY);
  if (value != nullptr) {
    if (const char *fault = value_fault(value))
      return g_strdup(fault);
  }
  add_change(changes, static_cast<int32_t>(key), value);
  return nullptr;
}

void clear_update_source(update_source &source) {
  if (source.fd >= 0)
    close(source.fd);
  source.fd = -1;
  if (source.bytes != nullptr)
    g_string_free(source.bytes, TRUE);
  if (source.lines != nullptr)
    g_array_free(source.lines, TRUE);
  source.bytes = nullptr;
  source.lines = nullptr;
}

GString *apply_changes(const update_source &source, const GArray *changes,
                       GArray *diffs) {
  // What each key becomes: untouched, set or removed, the last change
  // winning; the order of first mention places new records.
  std::array<const record_change *, MAX_KELVARON_KEY + 1> final_change{};
  std::array<int32_t, MAX_KELVARON_KEY + 1> mentioned{};
  size_t mentions = 0;
  for (guint i = 0; i < changes->len; ++i) {
    const auto &change = g_array_index(changes, record_change, i);
    auto &slot = final_change[static_cast<size_t>(change.key)];
    if (slot == nullptr)
      mentioned[mentions++] = change.key;
    slot = &change;
  }
  // The last accepted line of each key, which holds its value and which a
  // new value replaces; one past the lines for a key that has none.
  const guint no_line = source.lines->len;
  std::array<guint, MAX_KELVARON_KEY + 1> last_line;
  last_line.fill(no_line);
  for (guint i = 0; i < source.lines->len; ++i) {
    const auto &line = g_array_index(source.lines, accepted_line, i);
    last_line[static_cast<size_t>(line.key)] = i;
  }

  // Each changed key's value before and after.
  std::array<bool, MAX_KELVARON_KEY + 1> changed{};
  for (size_t key = 0; key < final_change.size(); ++key) {
    const record_change *change = final_change[key];
    if (change == nullptr)
      continue;
    g_autofree char *old_value =
        last_line[key] == no_line
            ? nullptr
            : value_of(source, g_array_index(source.lines, accepted_line,
                                             last_line[key]));
    const char *new_value = change->value;
    if (old_value == nullptr && new_value == nullptr)
      continue;
    if (old_value != nullptr && new_value != nullptr &&
        strcmp(old_value, new_value) == 0)
      continue;
    changed[key] = true;
    record_diff diff{static_cast<int32_t>(key), g_steal_pointer(&old_value),
                     g_strdup(new_value)};
    g_array_append_val(diffs, diff);
  }

  GString *out = g_string_sized_new(source.bytes->len + 64);
  size_t copied = 0;
  for (guint i = 0; i < source.lines->len; ++i) {
    const auto &line = g_array_index(source.lines, accepted_line, i);
    const auto key = static_cast<size_t>(line.key);
    if (!changed[key])
      continue;
    g_string_append_len(out, source.bytes->str + copied,
                        static_cast<gssize>(line.offset - copied));
    copied = line.offset + line.length;
    const char *value = final_change[key]->value;
    if (value != nullptr && last_line[key] == i)
      append_record_line(out, line.key, value);
  }
  g_string_append_len(out, source.bytes->str + copied,
                      static_cast<gssize>(source.insert_at - copied));
  for (size_t i = 0; i < mentions; ++i) {
    const auto key = static_cast<size_t>(mentioned[i]);
    if (changed[key] && last_line[key] == no_line)
      append_record_line(out, mentioned[i], final_change[key]->value);
  }
  g_string_append_len(
      out, source.bytes->str + source.insert_at,
      static_cast<gssize>(source.bytes->len - source.insert_at));
  return out;
}

namespace {

void set_refusal(GError **error, const char *path, const char *reason) {
  g_set_error(error, UPDATE_ERROR, UPDATE_ERROR_REFUSED, "refused '%s': %s",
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

// Reads what is left of `fd` onto `bytes`, refusing more than the loader
// takes.
bool read_all(int fd, const char *path, GString *bytes, GError **error) {
  for (;;) {
    if (bytes->len > MAX_KELVARON_FILE_SIZE) {
      set_too_large_error(error, path);
      return false;
    }
    const size_t had = bytes->len;
    g_string_set_size(bytes, had + READ_SIZE);
    const ssize_t got = read(fd, bytes->str + had, READ_SIZE);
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

bool copy_attribute(int from, int to, const char *name, GString *value) {
  for (;;) {
    const ssize_t size = fgetxattr(from, name, nullptr, 0);
    if (size < 0)
      return false;
    g_string_set_size(value, static_cast<gsize>(size));
    const ssize_t got = fgetxattr(from, name, value->str, value->len);
    if (got >= 0)
      return fsetxattr(to, name, value->str, static_cast<size_t>(got), 0) == 0;
    if (errno != ERANGE)
      return false;
  }
}

// Gives `to` the extended attributes of `from`, name by name and no
// others: the POSIX ACL (system.posix_acl_access) and the security labels
// (security.*) among them. One the new file got by itself, from a default
// ACL of the directory say, goes.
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

// Gives `to` the kept inode flags of `from`, while it is empty: some file
// systems set no-COW only on an empty file. A file system without inode
// flags has none to keep.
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
// this run alone; sets `name` to its name. Returns its descriptor, or -1.
int create_temporary(int directory, const char *prefix, char *&name) {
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
               O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST)
      return fd;
    g_clear_pointer(&name, g_free);
  }
  errno = EEXIST;
  return -1;
}

// Whether the file at the target is still the one that was read (or there
// is still none): another program that ignores the lock, an editor say, may
// have replaced or written it since. Sets errno when the look fails.
bool unchanged_since_read(int directory, const update_target &target,
                          const update_source &source, bool &failed) {
  struct stat now;
  failed = false;
  if (fstatat(directory, target.name, &now, AT_SYMLINK_NOFOLLOW) != 0) {
    failed = errno != ENOENT;
    return !source.exists && errno == ENOENT;
  }
  const struct stat &was = source.info;
  return source.exists && now.st_dev == was.st_dev &&
         now.st_ino == was.st_ino && now.st_size == was.st_size &&
         now.st_mtim.tv_sec == was.st_mtim.tv_sec &&
         now.st_mtim.tv_nsec == was.st_mtim.tv_nsec &&
         now.st_ctim.tv_sec == was.st_ctim.tv_sec &&
         now.st_ctim.tv_nsec == was.st_ctim.tv_nsec;
}

// Renames `temporary` to the target. A new file does not replace one that
// another program made after the look, which no look can rule out; sets
// `made` then. Where the kernel or file system cannot refuse that, the
// look has to do.
bool rename_into_place(int directory, const char *temporary,
                       const update_target &target, bool exists, bool &made) {
  made = false;
  if (exists)
    return renameat(directory, temporary, directory, target.name) == 0;
  if (renameat2(directory, temporary, directory, target.name,
                RENAME_NOREPLACE) == 0)
    return true;
  if (errno == EINVAL || errno == ENOSYS)
    return renameat(directory, temporary, directory, target.name) == 0;
  made = errno == EEXIST;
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

void on_tick(int) {}

} // namespace

GQuark update_error_quark() {
  return g_quark_from_static_string("kelvaron-update");
}

bool resolve_update_target(const char *path, update_target &target,
                           GError **error) {
  g_autofree char *current = g_strdup(path);
  for (int links = 0;; ++links) {
    struct stat info;
    if (lstat(current, &info) != 0) {
      if (errno != ENOENT) {
        set_file_error(error, errno, "failed to look up", current);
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
    g_free(current);
    current = next;
  }
  // "dir/" has a name only as a directory; its last part is no file in it.
  if (g_str_has_suffix(current, G_DIR_SEPARATOR_S)) {
    set_refusal(error, current, "a path that ends in '/' names a directory");
    return false;
  }
  target.directory = g_path_get_dirname(current);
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

bool read_update_source(int directory, const update_target &target,
                        update_source &source, GError **error) {
  source.bytes = g_string_new(nullptr);
  source.lines = g_array_new(FALSE, FALSE, sizeof(accepted_line));
  source.insert_at = 0;
  source.fd = -1;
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
  if (source.fd < 0 || fstat(source.fd, &source.info) != 0) {
    set_file_error(error, errno, "failed to open", target.path);
    return false;
  }
  if (!check_replaceable(source.fd, directory, target, source.info, error))
    return false;
  if (static_cast<uint64_t>(source.info.st_size) > MAX_KELVARON_FILE_SIZE) {
    set_too_large_error(error, target.path);
    return false;
  }
  if (!read_all(source.fd, target.path, source.bytes, error))
    return false;
  // The loader's rules over the bytes just read: its table is not needed,
  // where it found the lines is.
  line_finder finder{source};
  const read_observer observer{&finder, on_line, on_end};
  entry_table_ptr table(parse_kelvaron_bytes(
      {source.bytes->str, source.bytes->len}, observer, nullptr));
  return true;
}

bool lock_directory(int directory, const update_target &target,
                    unsigned wait_seconds, void (*waiting)(const char *path),
                    GError **error) {
  // Nearly always free: then no timer is set.
  if (flock(directory, LOCK_EX | LOCK_NB) == 0)
    return true;
  if (errno != EWOULDBLOCK) {
    set_file_error(error, errno, "failed to lock the directory of",
                   target.path);
    return false;
  }
  // A blocking flock keeps the waiters' turns; ticks interrupt it to look
  // at the time. A tick that comes before the flock blocks is followed by
  // another.
  struct sigaction tick {};
  tick.sa_handler = on_tick;
  sigemptyset(&tick.sa_mask);
  sigaction(SIGALRM, &tick, nullptr);
  // A caller's blocked SIGALRM, which exec keeps, would stop the ticks and
  // make the wait endless.
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  sigprocmask(SIG_UNBLOCK, &alarm, nullptr);
  const itimerval every_tenth{{0, 100000}, {0, 100000}};
  if (wait_seconds > 0)
    setitimer(ITIMER_REAL, &every_tenth, nullptr);
  const gint64 start = g_get_monotonic_time();
  const gint64 limit = gint64{wait_seconds} * G_USEC_PER_SEC;
  bool told = false;
  int errnum = EWOULDBLOCK;
  while (wait_seconds > 0) {
    if (flock(directory, LOCK_EX) == 0) {
      errnum = 0;
      break;
    }
    if (errno != EINTR) {
      errnum = errno;
      break;
    }
    const gint64 waited = g_get_monotonic_time() - start;
    if (waited >= limit)
      break;
    if (!told && waited >= G_USEC_PER_SEC) {
      waiting(target.directory);
      told = true;
    }
  }
  // A tick may still be on its way after the timer stops (valgrind and
  // qemu deliver late): ignored, not restored to the default, which would
  // end the run.
  const itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGALRM, &ignore, nullptr);
  if (errnum == 0)
    return true;
  if (errnum != EWOULDBLOCK)
    set_file_error(error, errnum, "failed to lock the directory of",
                   target.path);
  else if (wait_seconds == 0)
    g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_AGAIN,
                "another writer holds the lock of '%s'; nothing was written",
                target.directory);
  else
    g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_AGAIN,
                "another writer still holds the lock of '%s' after %u s; "
                "nothing was written",
                target.directory, wait_seconds);
  return false;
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
                  const update_source &source, std::string_view content,
                  GError **error) {
  // Durability, step by step. The new bytes go to a temporary file in the
  // file's own directory, since a rename is atomic only within one.
  g_autofree char *prefix = temporary_prefix(target);
  g_autofree char *temporary = nullptr;
  const int fd = create_temporary(directory, prefix, temporary);
  if (fd < 0) {
    set_file_error(error, errno, "failed to create a file beside", target.path);
    return false;
  }
  const mode_t mode = source.exists ? source.info.st_mode & 07777 : 0644;
  const char *failed = nullptr;
  int errnum = 0;
  const auto fail = [&](const char *what) {
    failed = what;
    errnum = errno;
  };
  struct stat made;
  bool look_failed = false;
  // The bytes and what the file was, all before the flush, and the flush
  // before the rename: the name never leads to bytes not yet on the disk.
  if (source.exists && !copy_flags(source.fd, fd))
    fail("failed to keep the inode flags (chattr) of");
  else if (!write_all(fd, content))
    fail("failed to write");
  // The owner first: a chown clears the setuid and setgid bits, which the
  // mode then sets. The mode after the ACL: before it, an ACL's mask in the
  // group bits, or a default ACL not yet removed, would let others open
  // the file.
  else if (source.exists &&
           fchown(fd, source.info.st_uid, source.info.st_gid) != 0)
    fail("failed to keep the owner of");
  else if (source.exists && !copy_attributes(source.fd, fd))
    fail("failed to keep the ACL and extended attributes of");
  else if (fchmod(fd, mode) != 0)
    fail("failed to set the mode of");
  // A mode set by one outside the file's group loses setgid.
  else if (fstat(fd, &made) != 0)
    fail("failed to check the mode of");
  else if ((made.st_mode & 07777) != mode ||
           (source.exists && (made.st_uid != source.info.st_uid ||
                              made.st_gid != source.info.st_gid))) {
    errno = EPERM;
    fail("failed to keep the owner and mode of");
  } else if (fsync(fd) != 0)
    fail("failed to flush");
  // NFS reports a deferred write error only here.
  if (close(fd) != 0 && failed == nullptr)
    fail("failed to write");
  // Right before the rename, so that another program's window is the
  // smallest this side of the kernel.
  bool changed = false;
  if (failed == nullptr &&
      !unchanged_since_read(directory, target, source, look_failed)) {
    if (look_failed)
      fail("failed to look up");
    changed = !look_failed;
  }
  // Within the locked directory's descriptor, so that no change to the
  // path's directories since it was opened can redirect it.
  if (failed == nullptr && !changed &&
      !rename_into_place(directory, temporary, target, source.exists,
                         changed) &&
      !changed)
    fail("failed to replace");
  if (failed != nullptr || changed) {
    unlinkat(directory, temporary, 0);
    if (changed)
      g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_FAILED,
                  "another program changed '%s' during the run; nothing was "
                  "written",
                  target.path);
    else
      set_file_error(error, errnum, failed, target.path);
    return false;
  }
  // The rename itself is durable only once the directory is flushed (and,
  // on FAT, the renamed file). By now the new content is in place: saying
  // "Could not write" would lie.
  if (fsync(directory) != 0 || !flush_renamed_entry(directory, target.name)) {
    g_set_error(error, UPDATE_ERROR, UPDATE_ERROR_NOT_DURABLE,
                "the change is in place, but flushing the directory failed: "
                "%s; it may not survive a power cut",
                g_strerror(errno));
    return false;
  }
  return true;
}
