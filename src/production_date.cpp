// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
#include "production_date.h"

#include <string.h>

#include <glib.h>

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

char *parse_production_date(std::string_view text,
                            std::array<gint64, 5> &values) {
  static constexpr char wrong_form[] =
      "give it as YYYY-MM-DD hh:mm:00 or YYYY-MM-DD hh:mm";
  // The digits of each component and the byte after them, as printed.
  static constexpr std::array<size_t, 5> widths = {4, 2, 2, 2, 2};
  static constexpr std::array<char, 5> after = {'-', '-', ' ', ':', '\0'};
  size_t at = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    gint64 value = 0;
    for (size_t digit = 0; digit < widths[i]; ++digit, ++at) {
      if (at >= text.size() || !g_ascii_isdigit(text[at]))
        return g_strdup(wrong_form);
      value = value * 10 + (text[at] - '0');
    }
    if (after[i] != '\0' && (at >= text.size() || text[at++] != after[i]))
      return g_strdup(wrong_form);
    if (!date_value_in_range(date_keys[i], value))
      return g_strdup_printf(
          "the %s %" G_GINT64_FORMAT " is outside %" G_GINT64_FORMAT
          " to %" G_GINT64_FORMAT,
          date_keys[i].name.data(), value, date_keys[i].min, date_keys[i].max);
    values[i] = value;
  }
  // The seconds are not stored: they are always 0.
  const std::string_view rest(text.data() + at, text.size() - at);
  if (!rest.empty() && rest != ":00")
    return g_strdup(rest.size() == 3 && rest[0] == ':'
                        ? "the seconds are not stored, and must be 00"
                        : wrong_form);
  return nullptr;
}
