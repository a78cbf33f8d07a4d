// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
// Arbitrary bytes as the data file: load them, check the table, and render
// every field in every format. The file is read as the streaming reader
// reads it, a few bytes at a time in the fuzzing build (READ_SIZE_BYTES),
// and the same bytes parsed whole must give the same table, verdict and
// calls to the observer.
#include "fields.h"
#include "fuzz_support.h"
#include "kelvaron_file.h"

#include <cstring>
#include <string>
#include <string_view>

namespace {

// Everything an observer is told, in order, as text.
void tell_line(void *context, std::string_view text,
               const line_reading &reading) {
  auto &told = *static_cast<std::string *>(context);
  told += "line " + std::to_string(static_cast<int>(reading.kind)) + " " +
          std::to_string(reading.key) + " " +
          std::to_string(reading.separator != nullptr
                             ? reading.separator - text.data()
                             : -1) +
          " " + std::string(text) + "\n";
}

void tell_end(void *context, std::string_view ignored, bool at_nul) {
  auto &told = *static_cast<std::string *>(context);
  told += "end " + std::to_string(at_nul) + " " + std::string(ignored) + "\n";
}

bool same_tables(const entry_table *a, const entry_table *b) {
  if (a == nullptr || b == nullptr)
    return a == b;
  for (size_t slot = 0; slot < a->slots.size(); ++slot) {
    const kelvaron_entry *x = a->slots[slot];
    const kelvaron_entry *y = b->slots[slot];
    if ((x == nullptr) != (y == nullptr))
      return false;
    if (x != nullptr &&
        (x->length != y->length || memcmp(x->value, y->value, x->length) != 0))
      return false;
  }
  return true;
}

// The reader, the bytes parser and the bytes observer agree on `bytes`.
void check_agreement(std::string_view bytes, const char *path) {
  std::string read_told;
  std::string parsed_told;
  GError *read_error = nullptr;
  GError *parsed_error = nullptr;
  entry_table_ptr read(parse_kelvaron_file_observed(
      path, {&read_told, tell_line, tell_end}, &read_error));
  entry_table_ptr parsed(parse_kelvaron_bytes(
      bytes, {&parsed_told, tell_line, tell_end}, &parsed_error));
  std::string observed_told;
  observe_kelvaron_bytes(bytes, {&observed_told, tell_line, tell_end});
  if (!same_tables(read.get(), parsed.get()) || read_told != parsed_told ||
      observed_told != parsed_told ||
      (read_error == nullptr) != (parsed_error == nullptr))
    abort();
  if (read_error != nullptr &&
      !g_error_matches(read_error, parsed_error->domain, parsed_error->code))
    abort();
  g_clear_error(&read_error);
  g_clear_error(&parsed_error);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *path = as_data_file(data, size);
  check_agreement({reinterpret_cast<const char *>(data), size}, path);
  GError *error = nullptr;
  entry_table_ptr table(parse_kelvaron_file(path, &error));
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
