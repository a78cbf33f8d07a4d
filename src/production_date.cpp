// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
#include "production_date.h"

#include <string.h>

#include <array>

const std::array<date_component, 6> date_keys = {{
    {"year", 7, 2016, 2038},
    {"month", 8, 1, 12},
    {"day", 9, 1, 31},
    {"hour", 10, 0, 23},
    {"minute", 11, 0, 59},
    {"second", -1, 0, 59},
}};

namespace {

// Zero-padded to `width` digits; every accepted value fits its width. The
// value is checked small, and 32-bit division is the cheap one on the unit.
char *put_digits(char *out, uint32_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

char result[64];

std::string_view invalid() {
  memcpy(result, INVALID_PRODUCTION_DATE.data(),
         INVALID_PRODUCTION_DATE.size() + 1);
  return {result, INVALID_PRODUCTION_DATE.size()};
}

} // namespace

std::string_view format_production_date(const field_def &,
                                        const entry_table &table) {
  std::array<gint64, date_keys.size()> values{};
  for (size_t i = 0; i < date_keys.size(); ++i) {
    const date_component &component = date_keys[i];
    if (component.key < 0)
      continue;
    const kelvaron_entry *entry = find_entry(table, component.key);
    if (entry == nullptr)
      return invalid();
    const gint64 value = read_number({entry->value, entry->length});
    if (!date_value_in_range(component, value))
      return invalid();
    values[i] = value;
  }
  // "%04d-%02d-%02d %02d:%02d:%02d"
  char *out = put_digits(result, static_cast<uint32_t>(values[0]), 4);
  constexpr std::array<char, 5> separators = {'-', '-', ' ', ':', ':'};
  for (size_t i = 1; i < values.size(); ++i) {
    *out++ = separators[i - 1];
    out = put_digits(out, static_cast<uint32_t>(values[i]), 2);
  }
  *out = '\0';
  return {result, static_cast<size_t>(out - result)};
}
