// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
// What an edit of the records must keep, shared by the unit test and the
// fuzz harness so that both hold the same rule: after apply_changes the
// reader finds the changed values for the changed keys and the same values
// for every other key, and every byte outside the changed keys' lines stays.
#pragma once

#include "kelvaron_file.h"
#include "record_edit.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

// Records by key.
using record_map = std::map<int, std::string>;

inline void ignore_read_line(void *, std::string_view, const line_reading &) {}
inline void ignore_read_end(void *, std::string_view, bool) {}

// The records the reader takes from the file `bytes`; none where it fails.
inline record_map read_records_of(std::string_view bytes) {
  GError *error = nullptr;
  const read_observer observer{nullptr, ignore_read_line, ignore_read_end};
  entry_table_ptr table(parse_kelvaron_bytes(bytes, observer, &error));
  g_clear_error(&error);
  record_map found;
  for (int key = 0; table && key <= MAX_KELVARON_KEY; ++key) {
    if (const kelvaron_entry *entry = find_entry(*table, key))
      found[key] = std::string(entry->value, entry->length);
  }
  return found;
}

// The new bytes of the file `bytes` with `changes` applied, and their diffs.
inline std::string edited(std::string_view bytes, const GArray *changes,
                          GArray *diffs) {
  accepted_lines found = find_accepted_lines(bytes);
  GString *content = apply_changes(bytes, found, changes, diffs);
  std::string after(content->str, content->len);
  g_string_free(content, TRUE);
  clear_accepted_lines(found);
  return after;
}

// `before` with `changes` applied in order.
inline record_map changed_records(record_map before, const GArray *changes) {
  for (guint i = 0; i < changes->len; ++i) {
    const auto &change = g_array_index(changes, record_change, i);
    if (change.value != nullptr)
      before[change.key] = change.value;
    else
      before.erase(change.key);
  }
  return before;
}

// Which keys `changes` names.
inline std::vector<bool> changed_keys(const GArray *changes) {
  std::vector<bool> keys(MAX_KELVARON_KEY + 1);
  for (guint i = 0; i < changes->len; ++i)
    keys[static_cast<size_t>(g_array_index(changes, record_change, i).key)] =
        true;
  return keys;
}

// The file `bytes` with the accepted lines of `keys` cut out.
inline std::string without_lines(std::string_view bytes,
                                 const std::vector<bool> &keys) {
  accepted_lines found = find_accepted_lines(bytes);
  std::string kept(bytes);
  for (guint i = found.lines->len; i-- > 0;) {
    const auto &line = g_array_index(found.lines, accepted_line, i);
    if (keys[static_cast<size_t>(line.key)])
      kept.erase(line.offset, line.length);
  }
  clear_accepted_lines(found);
  return kept;
}

// Whether `diffs` holds one diff per key whose value went from `before` to
// `after`, in key order, with both values.
inline bool diffs_match(const GArray *diffs, const record_map &before,
                        const record_map &after) {
  guint next = 0;
  for (int key = 0; key <= MAX_KELVARON_KEY; ++key) {
    const auto was = before.find(key);
    const auto is = after.find(key);
    const bool had = was != before.end();
    const bool has = is != after.end();
    if (had == has && (!had || was->second == is->second))
      continue;
    if (next == diffs->len)
      return false;
    const auto &diff = g_array_index(diffs, record_diff, next++);
    if (diff.key != key || (diff.old_value != nullptr) != had ||
        (diff.new_value != nullptr) != has ||
        (had && was->second != diff.old_value) ||
        (has && is->second != diff.new_value))
      return false;
  }
  return next == diffs->len;
}
