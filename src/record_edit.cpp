// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
#include "record_edit.h"

#include "fields.h"
#include "file_check.h"
#include "kelvaron_file.h"
#include "production_date.h"
#include "seal.h"

#include <algorithm>
#include <array>
#include <optional>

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

// The current time in UTC, which the date is stored in by convention, as a
// date text.
char *now_as_date_text() {
  GDateTime *now = g_date_time_new_now_utc();
  char *text = g_date_time_format(now, "%Y-%m-%d %H:%M");
  g_date_time_unref(now);
  return text;
}

char *add_date_changes(GArray *changes, const char *value) {
  stored_date values{};
  g_autofree char *now = value != nullptr && g_ascii_strcasecmp(value, NOW) == 0
                             ? now_as_date_text()
                             : nullptr;
  if (now != nullptr)
    value = now;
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

// Adds the change of one line of NAME=VALUE lines; returns nullptr, or why
// the line is refused (owned by the caller). Sets `skipped` to why a line
// that sets nothing does not.
char *add_line_change(GArray *changes, std::string_view line,
                      const char *&skipped) {
  // A NUL would end the name or the value early.
  if (const size_t nul = line.find('\0'); nul != std::string_view::npos)
    return g_strdup_printf("the line holds a NUL byte at byte %zu", nul + 1);
  const size_t equals = line.find('=');
  if (equals == std::string_view::npos)
    return g_strdup("give NAME=VALUE");
  g_autofree char *name = g_strndup(line.data(), equals);
  g_autofree char *value =
      g_strndup(line.data() + equals + 1, line.size() - equals - 1);
  // What kelvaron_info prints for a field without a record: nothing to set,
  // but the name must still be one.
  const field_def *row = find_field(name);
  const bool invalid_date = row != nullptr &&
                            row->kind == field_kind::production_date &&
                            value == INVALID_PRODUCTION_DATE;
  if (value[0] != '\0' && !invalid_date)
    return add_changes(changes, name, value);
  GArray *unused = new_change_list();
  char *reason = add_changes(unused, name, nullptr);
  g_array_free(unused, TRUE);
  if (reason == nullptr)
    skipped = invalid_date ? "\"<INVALID>\" sets nothing"
                           : "an empty value sets nothing";
  return reason;
}

// Where the loader saw the accepted lines.
struct line_finder {
  accepted_lines &found;
  size_t offset = 0;
};

void on_line(void *context, std::string_view text,
             const line_reading &reading) {
  auto &finder = *static_cast<line_finder *>(context);
  if (reading.kind == line_kind::record) {
    const auto value = static_cast<size_t>(reading.separator + 2 - text.data());
    accepted_line line{finder.offset, text.size() + 2, value, reading.key};
    g_array_append_val(finder.found.lines, line);
  }
  finder.offset += text.size() + 2;
}

void on_end(void *context, std::string_view, bool) {
  auto &finder = *static_cast<line_finder *>(context);
  finder.found.insert_at = finder.offset;
}

// The value that `line` of `bytes` holds.
std::string_view value_of(std::string_view bytes, const accepted_line &line) {
  return {bytes.data() + line.offset + line.value_offset,
          line.length - line.value_offset - 2};
}

// What the changes make of each key: untouched, set or removed, the last
// change winning; the order of first mention places new records.
struct change_plan {
  std::array<const record_change *, MAX_KELVARON_KEY + 1> final_change{};
  std::array<int32_t, MAX_KELVARON_KEY + 1> mentioned{};
  size_t mentions = 0;
  // Past the highest key changed: the final changes from here on are none.
  // A factory line changes low keys, so a look over the keys stops early.
  size_t used_keys = 0;
};

change_plan plan_changes(const GArray *changes) {
  change_plan plan;
  for (guint i = 0; i < changes->len; ++i) {
    const auto &change = g_array_index(changes, record_change, i);
    auto &slot = plan.final_change[static_cast<size_t>(change.key)];
    if (slot == nullptr)
      plan.mentioned[plan.mentions++] = change.key;
    slot = &change;
    plan.used_keys =
        std::max(plan.used_keys, static_cast<size_t>(change.key) + 1);
  }
  return plan;
}

// The last accepted line of each key, which holds its value; lines->len
// (no line) for a key that has none.
struct last_lines {
  const GArray *lines;
  std::array<guint, MAX_KELVARON_KEY + 1> index;

  explicit last_lines(const accepted_lines &found) : lines(found.lines) {
    index.fill(lines->len);
    for (guint i = 0; i < lines->len; ++i)
      index[static_cast<size_t>(line(i).key)] = i;
  }
  const accepted_line &line(guint i) const {
    return g_array_index(lines, accepted_line, i);
  }
  bool has(size_t key) const { return index[key] != lines->len; }
  // The key's value in `bytes`, or nothing.
  std::optional<std::string_view> value(std::string_view bytes,
                                        size_t key) const {
    if (!has(key))
      return std::nullopt;
    return value_of(bytes, line(index[key]));
  }
};

// Adds the diff of `key` when its value `before` differs from `after`;
// whether it did.
bool add_diff(GArray *diffs, size_t key, std::optional<std::string_view> before,
              std::optional<std::string_view> after) {
  if (before == after)
    return false;
  const auto copy = [](std::optional<std::string_view> value) {
    return value ? g_strndup(value->data(), value->size()) : nullptr;
  };
  record_diff diff{static_cast<int32_t>(key), copy(before), copy(after)};
  g_array_append_val(diffs, diff);
  return true;
}

std::optional<std::string_view> new_value(const record_change &change) {
  if (change.value == nullptr)
    return std::nullopt;
  return change.value;
}

// The records set for keys that `last` has no line of, in the order of
// first mention, where the reader will take them.
void append_new_records(GString *out, const change_plan &plan,
                        const last_lines &last) {
  for (size_t i = 0; i < plan.mentions; ++i) {
    const auto key = static_cast<size_t>(plan.mentioned[i]);
    const char *value = plan.final_change[key]->value;
    if (value != nullptr && !last.has(key))
      append_record_line(out, plan.mentioned[i], value);
  }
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
  if (char *fault = seal_change_fault(static_cast<int32_t>(key), value))
    return fault;
  if (value != nullptr) {
    if (const char *fault = value_fault(value))
      return g_strdup(fault);
    if (char *fault = control_byte_fault(value))
      return fault;
    // What kelvaron_check would call an error of the field is not written;
    // a removal is explicit, and stays allowed.
    GString *error = g_string_new(nullptr);
    if (append_record_value_error(error, static_cast<int32_t>(key), value))
      return g_string_free(error, FALSE);
    g_string_free(error, TRUE);
  }
  add_change(changes, static_cast<int32_t>(key), value);
  return nullptr;
}

char *control_byte_fault(std::string_view value) {
  for (size_t i = 0; i < value.size(); ++i) {
    const auto byte = static_cast<unsigned char>(value[i]);
    if (byte < 0x20 || byte == 0x7f)
      return g_strdup_printf("the value holds the control byte 0x%02x at "
                             "byte %zu",
                             byte, i + 1);
  }
  return nullptr;
}

lines_read add_line_changes(GArray *changes, std::string_view lines,
                            const line_reports &reports) {
  static constexpr std::string_view byte_order_mark = "\xef\xbb\xbf";
  if (lines.starts_with(byte_order_mark))
    lines.remove_prefix(byte_order_mark.size());
  lines_read read{true, 0};
  size_t number = 0;
  while (!lines.empty()) {
    ++number;
    const size_t end = lines.find('\n');
    std::string_view line = lines.substr(0, end);
    lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    if (line.empty() || line.starts_with('#'))
      continue;
    ++read.lines;
    const char *skipped = nullptr;
    if (char *reason = add_line_change(changes, line, skipped)) {
      reports.refused(reports.context, number, line, reason);
      g_free(reason);
      read.accepted = false;
    } else if (skipped != nullptr) {
      reports.skipped(reports.context, number, line, skipped);
    }
  }
  return read;
}

accepted_lines find_accepted_lines(std::string_view bytes) {
  accepted_lines found;
  found.lines = g_array_new(FALSE, FALSE, sizeof(accepted_line));
  // The loader's rules over the bytes: where it finds the lines is needed,
  // not its table.
  line_finder finder{found};
  observe_kelvaron_bytes(bytes, {&finder, on_line, on_end});
  return found;
}

void clear_accepted_lines(accepted_lines &found) {
  if (found.lines != nullptr)
    g_array_free(found.lines, TRUE);
  found.lines = nullptr;
  found.insert_at = 0;
}

GString *apply_changes(std::string_view bytes, const accepted_lines &found,
                       const GArray *changes, GArray *diffs) {
  const change_plan plan = plan_changes(changes);
  const last_lines last(found);
  // Each changed key's value before and after.
  std::array<bool, MAX_KELVARON_KEY + 1> changed{};
  for (size_t key = 0; key < plan.used_keys; ++key) {
    if (const record_change *change = plan.final_change[key])
      changed[key] =
          add_diff(diffs, key, last.value(bytes, key), new_value(*change));
  }

  GString *out = g_string_sized_new(bytes.size() + 64);
  size_t copied = 0;
  for (guint i = 0; i < found.lines->len; ++i) {
    const accepted_line &line = last.line(i);
    const auto key = static_cast<size_t>(line.key);
    if (!changed[key])
      continue;
    g_string_append_len(out, bytes.data() + copied,
                        static_cast<gssize>(line.offset - copied));
    copied = line.offset + line.length;
    const char *value = plan.final_change[key]->value;
    if (value != nullptr && last.index[key] == i)
      append_record_line(out, line.key, value);
  }
  g_string_append_len(out, bytes.data() + copied,
                      static_cast<gssize>(found.insert_at - copied));
  append_new_records(out, plan, last);
  g_string_append_len(out, bytes.data() + found.insert_at,
                      static_cast<gssize>(bytes.size() - found.insert_at));
  return out;
}

void diff_records(std::string_view before, std::string_view after,
                  GArray *diffs) {
  accepted_lines before_found = find_accepted_lines(before);
  accepted_lines after_found = find_accepted_lines(after);
  const last_lines old_lines(before_found);
  const last_lines new_lines(after_found);
  for (size_t key = 0; key < old_lines.index.size(); ++key)
    add_diff(diffs, key, old_lines.value(before, key),
             new_lines.value(after, key));
  clear_accepted_lines(after_found);
  clear_accepted_lines(before_found);
}

GString *with_crlf_line_ends(std::string_view bytes) {
  const size_t end = std::min(bytes.find('\0'), bytes.size());
  GString *out = g_string_sized_new(bytes.size() + 64);
  for (size_t i = 0; i < end; ++i) {
    const char byte = bytes[i];
    if (byte != '\r' && byte != '\n') {
      g_string_append_c(out, byte);
      continue;
    }
    g_string_append(out, "\r\n");
    if (byte == '\r' && i + 1 < end && bytes[i + 1] == '\n')
      ++i;
  }
  g_string_append_len(out, bytes.data() + end,
                      static_cast<gssize>(bytes.size() - end));
  return out;
}

GString *repair_records(std::string_view bytes, std::string_view text,
                        const GArray *changes, GArray *diffs) {
  const change_plan plan = plan_changes(changes);
  accepted_lines before_found = find_accepted_lines(bytes);
  accepted_lines text_found = find_accepted_lines(text);
  const last_lines before(before_found);
  const last_lines last(text_found);

  // What each key holds after: the change's value, or the text's.
  std::array<std::optional<std::string_view>, MAX_KELVARON_KEY + 1> after;
  for (size_t key = 0; key < after.size(); ++key) {
    const record_change *change = plan.final_change[key];
    after[key] = change != nullptr ? new_value(*change) : last.value(text, key);
    add_diff(diffs, key, before.value(bytes, key), after[key]);
  }

  GString *out = g_string_sized_new(text.size() + 64);
  for (guint i = 0; i < text_found.lines->len; ++i) {
    const auto key = static_cast<size_t>(last.line(i).key);
    if (last.index[key] == i && after[key])
      append_record_line(out, last.line(i).key, *after[key]);
  }
  append_new_records(out, plan, last);
  clear_accepted_lines(text_found);
  clear_accepted_lines(before_found);
  return out;
}
