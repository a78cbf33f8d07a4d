// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
#include "production_date.h"

#include <string.h>

#include <glib.h>

#include <array>
#include <utility>

namespace {

// Zero-padded to `width` digits; every accepted value fits its width. The
// value is checked small, and 32-bit division is the cheap one on the unit.
char *put_digits(char *out, uint32_t value, size_t width) {
  for (size_t i = width; i > 0; --i) {
    out[i - 1] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

// Each component as the layout says, unrolled so that every width and
// separator is a constant: a loop over the table costs the unit more.
template <size_t... component>
char *put_date(char *out, const std::array<gint64, date_keys.size()> &values,
               std::index_sequence<component...>) {
  ((out = put_digits(out, static_cast<uint32_t>(values[component]),
                     date_keys[component].width),
    *out = date_keys[component].after,
    out += date_keys[component].after != '\0'),
   ...);
  return out;
}

char result[64];

std::string_view invalid() {
  memcpy(result, INVALID_PRODUCTION_DATE.data(),
         INVALID_PRODUCTION_DATE.size() + 1);
  return {result, INVALID_PRODUCTION_DATE.size()};
}

// Whether `byte` may follow `component` in a date text.
bool separates(char byte, const date_component &component) {
  return byte == component.after ||
         (component.after == ' ' && byte == ISO_TIME_SEPARATOR);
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
    const gint64 value = parse_number({entry->value, entry->length});
    if (!date_value_in_range(component, value))
      return invalid();
    values[i] = value;
  }
  // "%04d-%02d-%02d %02d:%02d:%02d"
  char *out =
      put_date(result, values, std::make_index_sequence<date_keys.size()>());
  return {result, static_cast<size_t>(out - result)};
}

char *parse_production_date(std::string_view text, stored_date &values) {
  const auto wrong_form = [] {
    return g_strconcat("give it as ", ACCEPTED_DATE_FORMS, nullptr);
  };
  constexpr size_t last = STORED_DATE_COMPONENTS - 1;
  size_t at = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    const date_component &component = date_keys[i];
    gint64 value = 0;
    for (size_t digit = 0; digit < component.width; ++digit, ++at) {
      if (at >= text.size() || !g_ascii_isdigit(text[at]))
        return wrong_form();
      value = value * 10 + (text[at] - '0');
    }
    if (i < last && (at >= text.size() || !separates(text[at++], component)))
      return wrong_form();
    if (!date_value_in_range(component, value))
      return g_strdup_printf(
          "the %s %" G_GINT64_FORMAT " is outside %" G_GINT64_FORMAT
          " to %" G_GINT64_FORMAT,
          component.name.data(), value, component.min, component.max);
    values[i] = value;
  }
  if (!is_real_day(values))
    return g_strdup_printf(
        "%04" G_GINT64_FORMAT "-%02" G_GINT64_FORMAT " has %" G_GINT64_FORMAT
        " days: the day %" G_GINT64_FORMAT " never was",
        values[YEAR_COMPONENT], values[MONTH_COMPONENT],
        days_in_month(values[YEAR_COMPONENT], values[MONTH_COMPONENT]),
        values[DAY_COMPONENT]);
  // The seconds are not stored: they are always 0.
  const std::string_view rest(text.data() + at, text.size() - at);
  const bool seconds_shape = rest.size() == 1 + date_keys.back().width &&
                             rest[0] == date_keys[last].after;
  if (!rest.empty() && !(seconds_shape && rest.find_first_not_of('0', 1) ==
                                              std::string_view::npos))
    return seconds_shape
               ? g_strdup("the seconds are not stored, and must be 00")
               : wrong_form();
  return nullptr;
}
