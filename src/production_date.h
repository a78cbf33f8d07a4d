// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
// The production date, composed from the year, month, day, hour and minute
// records of the factory data file.
#pragma once

#include "kelvaron_file.h"

#include <string_view>

// The catalogue row the hook is called with; the date does not read it.
struct field_def;

inline constexpr std::string_view INVALID_PRODUCTION_DATE = "<INVALID>";

// Returns "YYYY-MM-DD hh:mm:00", or "<INVALID>" when a record is missing or
// out of range. The text lives in a static buffer, valid until the next call.
std::string_view format_production_date(const field_def &row,
                                        const entry_table &table);
