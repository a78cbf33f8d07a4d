// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
//
// What a field's value may be: the bytes a technician or a peer cannot see
// or read, blanks that a copy drags in, and the addresses no network card
// has. The checker reports them and the writer obeys it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

struct field_def;

enum class value_flaw : uint8_t {
  none,
  // Errors: each shows as something else than the bytes hold.
  byte_order_mark,  // EF BB BF, as a spreadsheet's UTF-8 CSV starts
  format_character, // zero-width or another invisible format character
  no_break_space,   // looks like a space, and is no blank
  not_utf8,         // prints as '?' or U+FFFD
  // Errors of a MAC written as an address: peers refuse them.
  zero_address,
  broadcast_address,
  multicast_address,
  // Warnings.
  blanks,         // leading or trailing spaces or TABs
  not_an_address, // a MAC in none of the common notations
  bare_address,   // 12 hex digits: an address, or a serial number
};

struct value_finding {
  value_flaw flaw = value_flaw::none;
  size_t at = 0;     // the byte it starts at, from 0, for a byte fault
  size_t length = 0; // of the character, for a byte fault
};

bool is_value_error(value_flaw flaw);

// The first error of `value` for the field `row`, else its first warning,
// else none. The MAC's rules apply to the row of MAC_KEY only.
value_finding check_field_value(const field_def &row, std::string_view value);
