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

struct date_component {
  std::string_view name; // as a message names it
  int32_t key;           // -1: not stored in the file, always 0
  gint64 min;
  gint64 max;
};

// Year, month, day, hour, minute, second.
extern const std::array<date_component, 6> date_keys;

// The whole 64-bit value is checked, so 2^32 + 2019 is no year 2019.
inline bool date_value_in_range(const date_component &component, gint64 value) {
  return value >= component.min && value <= component.max;
}

// Reads `text` as kelvaron_info prints a date, "YYYY-MM-DD hh:mm:00" or the
// same without ":00", into the year, month, day, hour and minute, each in
// its range. Returns nullptr, or why the text is no production date (owned
// by the caller).
char *parse_production_date(std::string_view text,
                            std::array<gint64, 5> &values);

// Returns "YYYY-MM-DD hh:mm:00", or "<INVALID>" when a record is missing or
// out of range. The text lives in a static buffer, valid until the next call.
std::string_view format_production_date(const field_def &row,
                                        const entry_table &table);
