// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
//
// Bytes from a file or a command line shown in a message, so that no byte
// of theirs can break or forge the line they are shown in.
#pragma once

#include <glib.h>

#include <concepts>
#include <string_view>
#include <type_traits>

// Appends `bytes` with each byte that is not printable ASCII escaped as C
// writes it (\t, \xff), and backslashes and single quotes escaped.
void append_escaped(GString *out, std::string_view bytes);

// Appends `bytes` between single quotes, escaped, cut after 40 bytes.
void append_quoted(GString *out, std::string_view bytes);

// The same, as a string owned by the caller.
char *quote_bytes(std::string_view bytes);

// Appends the decimal digits of `number`, composed by hand: printf's
// parsing and conversions would cost more than the message they are in.
template <std::integral number_type>
void append_decimal(GString *out, number_type number) {
  char digits[24];
  char *start = digits + sizeof digits;
  // Through the unsigned type, so that the lowest value has its digits too.
  using magnitude_type = std::make_unsigned_t<number_type>;
  auto value = static_cast<magnitude_type>(number);
  const bool negative = std::is_signed_v<number_type> && number < 0;
  if (negative)
    value = static_cast<magnitude_type>(0 - value);
  do {
    *--start = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  if (negative)
    *--start = '-';
  g_string_append_len(out, start, digits + sizeof digits - start);
}
