// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
#include "file_update.h"

#include "fields.h"
#include "kelvaron_file.h"
#include "production_date.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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

void set_errno_error(GError **error, int errnum, const char *what,
                     const char *path) {
  g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(errnum),
              "%s '%s': %s", what, path, g_strerror(errnum));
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
  return g_strndup(source.bytes->str + line.offset + line.value,
                   line.length - line.value - 2);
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

// ".Kelvaron.txt.kelvaron_set-" beside the file.
char *temporary_prefix(const char *path) {
  g_autofree char *base = g_path_get_basename(path);
  return g_strdup_printf(".%s.kelvaron_set-", base);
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
  } else if (const std::optional<gint64> number = read_plain_number(name)) {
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

bool read_update_source(const char *path, update_source &source,
                        GError **error) {
  source.bytes = g_string_new(nullptr);
  source.lines = g_array_new(FALSE, FALSE, sizeof(accepted_line));
  source.insert_at = 0;
  source.exists = stat(path, &source.info) == 0;
  if (!source.exists) {
    if (errno == ENOENT)
      return true;
    set_errno_error(error, errno, "failed to open", path);
    return false;
  }
  line_finder finder{source};
  const read_observer observer{&finder, on_line, on_end};
  GError *load_error = nullptr;
  entry_table_ptr table(read_kelvaron_file(path, observer, &load_error));
  if (!table &&
      !g_error_matches(load_error, KELVARON_ERROR, KELVARON_ERROR_NO_ENTRIES)) {
    g_propagate_error(error, load_error);
    return false;
  }
  g_clear_error(&load_error);
  // The whole file, past a NUL byte too: every byte of it is kept.
  gchar *bytes = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path, &bytes, &length, error))
    return false;
  g_string_append_len(source.bytes, bytes, static_cast<gssize>(length));
  g_free(bytes);
  if (source.bytes->len < source.insert_at) {
    g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_FAILED,
                "'%s' changed while it was read", path);
    return false;
  }
  return true;
}

void clear_update_source(update_source &source) {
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

char *update_target(const char *path) {
  char *target = realpath(path, nullptr);
  if (target == nullptr)
    return g_strdup(path);
  // realpath's block comes from malloc; the caller frees with g_free.
  char *copy = g_strdup(target);
  free(target);
  return copy;
}

int lock_directory(const char *path, GError **error) {
  g_autofree char *directory = g_path_get_dirname(path);
  const int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    set_errno_error(error, errno, "failed to open the directory of", path);
    return -1;
  }
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      set_errno_error(error, errno, "failed to lock the directory of", path);
      close(fd);
      return -1;
    }
  }
  return fd;
}

void remove_stale_temporaries(const char *path) {
  g_autofree char *directory = g_path_get_dirname(path);
  g_autofree char *prefix = temporary_prefix(path);
  GDir *dir = g_dir_open(directory, 0, nullptr);
  if (dir == nullptr)
    return;
  while (const char *name = g_dir_read_name(dir)) {
    if (g_str_has_prefix(name, prefix) && strlen(name) == strlen(prefix) + 6) {
      g_autofree char *stale = g_build_filename(directory, name, nullptr);
      unlink(stale);
    }
  }
  g_dir_close(dir);
}

bool replace_file(int directory, const char *path, const update_source &source,
                  std::string_view content, GError **error) {
  g_autofree char *dir_name = g_path_get_dirname(path);
  g_autofree char *prefix = temporary_prefix(path);
  g_autofree char *temporary = g_strdup_printf("%s/%sXXXXXX", dir_name, prefix);
  const int fd = mkostemp(temporary, O_CLOEXEC);
  if (fd < 0) {
    set_errno_error(error, errno, "failed to create a file beside", path);
    return false;
  }
  const mode_t mode = source.exists ? source.info.st_mode & 07777 : 0644;
  const char *failed = nullptr;
  int errnum = 0;
  const auto fail = [&](const char *what) {
    failed = what;
    errnum = errno;
  };
  if (!write_all(fd, content))
    fail("failed to write");
  else if (fchmod(fd, mode) != 0)
    fail("failed to set the mode of");
  else if (source.exists &&
           fchown(fd, source.info.st_uid, source.info.st_gid) != 0)
    fail("failed to keep the owner of");
  else if (fsync(fd) != 0)
    fail("failed to flush");
  if (close(fd) != 0 && failed == nullptr)
    fail("failed to write");
  if (failed == nullptr && rename(temporary, path) != 0)
    fail("failed to replace");
  if (failed != nullptr) {
    unlink(temporary);
    set_errno_error(error, errnum, failed, path);
    return false;
  }
  // The rename itself is durable only once the directory is flushed.
  if (fsync(directory) != 0) {
    set_errno_error(error, errno, "failed to flush the directory of", path);
    return false;
  }
  return true;
}
