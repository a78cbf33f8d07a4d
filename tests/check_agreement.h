// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
// The checker and the loader with the catalogue must never disagree; shared
// by the unit test and the fuzz harness so that both hold the same rule.
#pragma once

#include "fields.h"
#include "file_check.h"
#include "kelvaron_file.h"
#include "production_date.h"
#include "value_rules.h"

#include <glib.h>

#include <array>
#include <string_view>

// What kelvaron_check and kelvaron_info disagree on for the file at `path`,
// or nullptr. They agree when the checker finds no accepted line exactly
// when the load fails with "no valid entries found", and a field error
// exactly when the field shows empty or its date "<INVALID>" (a record may
// hold that text), a value the value rules call an error, or a date that
// the writer's parser refuses (no real day).
inline const char *check_disagreement(const char *path) {
  check_result *result = check_kelvaron_file(path);
  bool no_accepted_line = false;
  std::array<bool, field_defs.size()> field_error{};
  for (guint i = 0; i < result->findings->len; ++i) {
    const finding &found = g_array_index(result->findings, finding, i);
    no_accepted_line |= found.kind == finding_kind::no_accepted_line;
    if (found.field >= 0 && found.level == severity::error)
      field_error[static_cast<size_t>(found.field)] = true;
  }
  free_check_result(result);

  GError *error = nullptr;
  entry_table_ptr table(parse_kelvaron_file(path, &error));
  const bool no_entries =
      g_error_matches(error, KELVARON_ERROR, KELVARON_ERROR_NO_ENTRIES);
  g_clear_error(&error);
  if (no_accepted_line != no_entries)
    return "whether any line is accepted";
  for (size_t i = 0; table && i < field_defs.size(); ++i) {
    const field_def &row = field_defs[i];
    const std::string_view value = resolve_field(row, *table);
    bool shown_bad = value.empty();
    switch (row.kind) {
    case field_kind::record:
      shown_bad |= is_value_error(check_field_value(row, value).flaw);
      break;
    case field_kind::production_date: {
      stored_date values{};
      char *reason = parse_production_date(value, values);
      shown_bad |= value == INVALID_PRODUCTION_DATE || reason != nullptr;
      g_free(reason);
      break;
    }
    }
    if (field_error[i] != shown_bad)
      return row.name.data();
  }
  return nullptr;
}
