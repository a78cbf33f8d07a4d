// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
// Arbitrary bytes as the data file: load them, check the table, and render
// every field in every format.
#include "fields.h"
#include "fuzz_support.h"
#include "kelvaron_file.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  GError *error = nullptr;
  entry_table_ptr table(parse_kelvaron_file(as_data_file(data, size), &error));
  if (!table) {
    // Every failure says why.
    if (error == nullptr)
      abort();
    g_error_free(error);
    return 0;
  }
  for (size_t slot = 0; slot < table->slots.size(); ++slot) {
    const kelvaron_entry *entry = table->slots[slot];
    if (entry != nullptr && (entry->key != static_cast<int32_t>(slot) ||
                             strlen(entry->value) != entry->length))
      abort();
  }
  for (output_fmt format : {OUTPUT_FMT_RAW, OUTPUT_FMT_KEYVALUE,
                            OUTPUT_FMT_STANDARD, OUTPUT_FMT_FULL}) {
    field_output output;
    for (const field_def &row : field_defs)
      render_field(row, resolve_field(row, *table), format, output);
    if (output.rendered != field_defs.size())
      abort();
  }
  return 0;
}
