// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
#include "replace/names.h"

#include "file_error.h"
#include "replace/errors.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace {

// What a temporary file's name adds to the part taken from the file's.
constexpr std::string_view TEMPORARY_TAG = ".kelvaron_set-";
constexpr size_t TEMPORARY_SUFFIX = 6;
// What the previous version's name adds: a word of other than six letters,
// so that the sweep of temporary files never takes it.
constexpr std::string_view PREVIOUS_WORD = "previous";
static_assert(PREVIOUS_WORD.size() != TEMPORARY_SUFFIX);
// And the record of what the last write left (written_record.h).
constexpr std::string_view WRITTEN_WORD = "written";
static_assert(WRITTEN_WORD.size() != TEMPORARY_SUFFIX);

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

} // namespace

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

int create_temporary(int directory, const update_target &target, mode_t mode,
                     char *&name) {
  g_autofree char *prefix = temporary_prefix(target);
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

void temporary_file::discard() {
  if (fd >= 0)
    close(std::exchange(fd, -1));
  if (name != nullptr)
    unlinkat(directory, name, 0);
  g_clear_pointer(&name, g_free);
}

GPtrArray *list_temporaries(int directory, const update_target &target) {
  GPtrArray *names = g_ptr_array_new_with_free_func(g_free);
  g_autofree char *prefix = temporary_prefix(target);
  const size_t length = strlen(prefix) + TEMPORARY_SUFFIX;
  // A descriptor of its own: reading the directory moves its offset.
  const int fd = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *dir = fd >= 0 ? fdopendir(fd) : nullptr;
  if (dir == nullptr) {
    if (fd >= 0)
      close(fd);
    return names;
  }
  while (const dirent *entry = readdir(dir)) {
    if (g_str_has_prefix(entry->d_name, prefix) &&
        strlen(entry->d_name) == length)
      g_ptr_array_add(names, g_strdup(entry->d_name));
  }
  closedir(dir);
  return names;
}

namespace {

// ".NAME.kelvaron_set-WORD" for the target NAME, or nullptr where it would
// not fit NAME_MAX.
char *name_with_word(const update_target &target, std::string_view word) {
  if (strlen(target.name) + 1 + TEMPORARY_TAG.size() + word.size() > NAME_MAX)
    return nullptr;
  return g_strconcat(".", target.name, TEMPORARY_TAG.data(), word.data(),
                     nullptr);
}

} // namespace

char *previous_name(const update_target &target) {
  return name_with_word(target, PREVIOUS_WORD);
}

char *record_name(const update_target &target) {
  // A name that takes no previous version keeps no record either.
  g_autofree char *previous = previous_name(target);
  return previous == nullptr ? nullptr : name_with_word(target, WRITTEN_WORD);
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

previous_moved::~previous_moved() {
  if (name == nullptr)
    return;
  if (put_back)
    renameat(directory, name, directory, previous);
  else
    unlinkat(directory, name, 0);
  g_free(name);
}

bool previous_moved::remove(bool flush) {
  if (name == nullptr)
    return true;
  if (unlinkat(directory, name, 0) != 0)
    return false; // the name stays, for the message
  if (flush)
    fsync(directory);
  g_clear_pointer(&name, g_free);
  return true;
}

bool check_previous_is_file(int directory, const update_target &target,
                            GError **error) {
  g_autofree char *previous = previous_name(target);
  struct stat info;
  if (previous == nullptr ||
      fstatat(directory, previous, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
      S_ISREG(info.st_mode))
    return true;
  // Nothing this tool made: it is never moved, nor put in place.
  g_autofree char *path = g_build_filename(target.directory, previous, nullptr);
  set_refusal(error, path,
              "it is not a regular file, so no previous version of the file "
              "this tool kept; move it away by hand");
  return false;
}

bool move_previous_aside(const update_target &target, previous_moved &moved,
                         GError **error) {
  if (!check_previous_is_file(moved.directory, target, error))
    return false;
  g_autofree char *prefix = temporary_prefix(target);
  for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
    moved.name = temporary_name(prefix, attempt);
    switch (
        rename_without_replacing(moved.directory, moved.previous, moved.name)) {
    case race_outcome::done:
      return true;
    case race_outcome::changed: // the name is taken: another
      g_clear_pointer(&moved.name, g_free);
      continue;
    case race_outcome::failed:
    case race_outcome::opened:
      g_clear_pointer(&moved.name, g_free);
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

bool drop_previous_version(int directory, const update_target &target,
                           GError **error) {
  g_autofree char *previous = previous_name(target);
  if (previous == nullptr)
    return true;
  if (!check_previous_is_file(directory, target, error))
    return false;
  // On FAT a removal's flush can put FAT's table, which frees the file's
  // clusters, on the disk before the directory, whose entry still names
  // them: a cut between leaves the previous version empty, which an undo
  // would put in place (replayed power cuts did). There it is renamed to a
  // temporary's name first, and removed once the rename is on the disk.
  if (on_fat(directory)) {
    previous_moved moved{directory, previous};
    if (!move_previous_aside(target, moved, error))
      return false;
    moved.put_back = false;
    if (moved.name != nullptr && !flush_renames(directory, true)) {
      set_file_error(error, errno, "failed to flush the directory of",
                     target.path);
      return false;
    }
    moved.remove(true);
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

bool on_fat(int directory) {
  struct statfs fs;
  return fstatfs(directory, &fs) == 0 && fs.f_type == MSDOS_SUPER_MAGIC;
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
