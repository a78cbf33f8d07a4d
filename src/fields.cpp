#include "fields.h"

#include "production_date.h"

#include <string.h>

const std::array<field_def, 4> field_defs = {{
    {0, "HWID", "Ulvo Hardware ID (HWID)", nullptr},
    {1, "BoardID", "Factory serial number", nullptr},
    {2, "MAC", "Ulvo MAC / SERNO", nullptr},
    {-1, "ProductionDate", "Date unit was produced", format_production_date},
}};

namespace {

// Indexed by output_fmt.
constexpr std::array<const char *, 4> output_fmt_names = {"raw", "keyvalue",
                                                          "standard", "full"};

constexpr size_t NAME_WIDTH = 15;
constexpr size_t VALUE_WIDTH = 20;

void append_padding(GString *text, size_t length, size_t width) {
  static constexpr char spaces[] = "                    ";
  static_assert(sizeof spaces - 1 >= NAME_WIDTH &&
                sizeof spaces - 1 >= VALUE_WIDTH);
  if (length < width)
    g_string_append_len(text, spaces, static_cast<gssize>(width - length));
}

// "%15s: %-20s", written by hand: formatting is most of what a call costs.
void append_aligned(GString *text, const char *name, const char *value) {
  append_padding(text, strlen(name), NAME_WIDTH);
  g_string_append(text, name);
  g_string_append_len(text, ": ", 2);
  size_t value_length = strlen(value);
  g_string_append_len(text, value, static_cast<gssize>(value_length));
  append_padding(text, value_length, VALUE_WIDTH);
}

} // namespace

bool output_fmt_from_name(const char *name, output_fmt *format) {
  for (size_t i = 0; i < output_fmt_names.size(); ++i) {
    if (g_ascii_strcasecmp(name, output_fmt_names[i]) == 0) {
      *format = static_cast<output_fmt>(i);
      return true;
    }
  }
  return false;
}

const field_def *find_field(const char *name) {
  for (const field_def &row : field_defs) {
    if (g_ascii_strcasecmp(name, row.name) == 0)
      return &row;
  }
  return nullptr;
}

const char *resolve_field(const field_def &row, const entry_table &table) {
  if (row.format != nullptr) {
    const char *value = row.format(row, table);
    return value != nullptr ? value : "";
  }
  if (row.key < 0)
    g_assert_not_reached();
  const kelvaron_entry *entry = find_entry(table, row.key);
  return entry != nullptr && entry->value != nullptr ? entry->value : "";
}

void render_field(const field_def &row, const char *value, output_fmt format,
                  field_output &output) {
  if (!output.text)
    output.text.reset(g_string_sized_new(256));
  GString *text = output.text.get();
  switch (format) {
  case OUTPUT_FMT_RAW:
    if (output.rendered > 0)
      g_string_append(text, RAW_SEPARATOR);
    g_string_append(text, value);
    break;
  case OUTPUT_FMT_KEYVALUE:
    g_string_append(text, row.name);
    g_string_append_c(text, '=');
    g_string_append(text, value);
    g_string_append_c(text, '\n');
    break;
  case OUTPUT_FMT_STANDARD:
    append_aligned(text, row.name, value);
    g_string_append_c(text, '\n');
    break;
  case OUTPUT_FMT_FULL:
    append_aligned(text, row.name, value);
    g_string_append_len(text, " (", 2);
    g_string_append(text, row.description);
    g_string_append_len(text, ")\n", 2);
    break;
  }
  ++output.rendered;
}
