// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
// The production date, composed from the year, month, day, hour and minute
// records of the factory data file.
#pragma once

#include "kelvaron_file.h"

#include <array>
#include <cstdint>
#include <string_view>

// The catalogue row the hook is called with; the date does not read it.
struct field_def;

inline constexpr std::string_view INVALID_PRODUCTION_DATE = "<INVALID>";

// One component of the date: where it is stored, its range, and how the
// date text writes it, which printing and parsing share.
struct date_component {
  std::string_view name; // as a message names it
  int32_t key;           // -1: not stored in the file, always 0
  gint64 min;
  gint64 max;
  size_t width; // zero-padded digits in the text
  char after;   // the byte after it in the text, '\0' after the last
};

// Year, month, day, hour, minute, second: "YYYY-MM-DD hh:mm:ss".
inline constexpr auto date_keys = std::to_array<date_component>({
    {"year", 7, 2016, 2038, 4, '-'},
    {"month", 8, 1, 12, 2, '-'},
    {"day", 9, 1, 31, 2, ' '},
    {"hour", 10, 0, 23, 2, ':'},
    {"minute", 11, 0, 59, 2, ':'},
    {"second", -1, 0, 59, 2, '\0'},
});

// How many components lead the list with a record key: those the file
// stores.
constexpr size_t leading_stored_components() {
  size_t stored = 0;
  while (stored < date_keys.size() && date_keys[stored].key >= 0)
    ++stored;
  return stored;
}

inline constexpr size_t STORED_DATE_COMPONENTS = leading_stored_components();
// Only the last, the seconds, is not stored: parsing and the writer rely on
// it.
static_assert(STORED_DATE_COMPONENTS + 1 == date_keys.size());

using stored_date = std::array<gint64, STORED_DATE_COMPONENTS>;

// The whole 64-bit value is checked, so 2^32 + 2019 is no year 2019.
inline bool date_value_in_range(const date_component &component, gint64 value) {
  return value >= component.min && value <= component.max;
}

// The days of `month` (1 to 12) in `year`, by the Gregorian calendar: a
// day past them was never a day, whatever its range lets through.
inline gint64 days_in_month(gint64 year, gint64 month) {
  constexpr std::array<gint64, 12> days = {31, 28, 31, 30, 31, 30,
                                           31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return days[static_cast<size_t>(month - 1)] + (month == 2 && leap);
}

// Which stored components are the year, the month and the day.
inline constexpr size_t YEAR_COMPONENT = 0;
inline constexpr size_t MONTH_COMPONENT = 1;
inline constexpr size_t DAY_COMPONENT = 2;
static_assert(date_keys[YEAR_COMPONENT].name == "year" &&
              date_keys[MONTH_COMPONENT].name == "month" &&
              date_keys[DAY_COMPONENT].name == "day");

// Whether the stored components, each in its range, make a real day.
inline bool is_real_day(const stored_date &values) {
  return values[DAY_COMPONENT] <=
         days_in_month(values[YEAR_COMPONENT], values[MONTH_COMPONENT]);
}

// ISO 8601's separator of the date and the time, which a date text may
// have in place of the space.
inline constexpr char ISO_TIME_SEPARATOR = 'T';

// The forms a date operand may take, as parse_production_date's refusal and
// kelvaron_set's usage text name them ("now" is kelvaron_set's own).
inline constexpr char ACCEPTED_DATE_FORMS[] =
    "YYYY-MM-DD hh:mm:00 or YYYY-MM-DD hh:mm (a T for the space too), or now";

// Reads `text` as kelvaron_info prints a date, "YYYY-MM-DD hh:mm:00" or the
// same without the components that are not stored (":00"), the space
// before the time or ISO_TIME_SEPARATOR, into the stored components, each
// in its range and together a real day. Returns nullptr, or why the text is no
// production date (owned by the caller).
char *parse_production_date(std::string_view text, stored_date &values);

// Returns "YYYY-MM-DD hh:mm:00", or "<INVALID>" when a record is missing or
// out of range. The text lives in a static buffer, valid until the next call.
std::string_view format_production_date(const field_def &row,
                                        const entry_table &table);
