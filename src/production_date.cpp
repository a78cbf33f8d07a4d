// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
#include "production_date.h"

#include <string.h>

#include <array>

namespace {

struct date_component {
  int32_t key; // -1: not stored in the file, always 0
  gint64 min;
  gint64 max;
};

// Year, month, day, hour, minute, second.
constexpr std::array<date_component, 6> date_keys = {{
    {7, 2016, 2038},
    {8, 1, 12},
    {9, 1, 31},
    {10, 0, 23},
    {11, 0, 59},
    {-1, 0, 59},
}};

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
    // The whole 64-bit value is checked, so 2^32 + 2019 is no year 2019.
    const gint64 value = read_number({entry->value, entry->length});
    if (value < component.min || value > component.max)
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
