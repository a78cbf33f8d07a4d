// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
//
// Arbitrary bytes as the data file: kelvaron_check and kelvaron_info must
// agree. The checker finds no accepted line exactly when the load fails
// with "no valid entries found", and a field error exactly when
// kelvaron_info shows that field empty or its date "<INVALID>".
#include "fields.h"
#include "file_check.h"
#include "fuzz_support.h"
#include "kelvaron_file.h"
#include "production_date.h"

#include <array>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *path = as_data_file(data, size);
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
    abort();
  for (size_t i = 0; table && i < field_defs.size(); ++i) {
    const field_def &row = field_defs[i];
    const std::string_view value = resolve_field(row, *table);
    // Only a composed date says "<INVALID>"; a record may hold that text.
    const bool shown_bad =
        value.empty() || (row.key < 0 && value == INVALID_PRODUCTION_DATE);
    if (field_error[i] != shown_bad)
      abort();
  }
  return 0;
}
