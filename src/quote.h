// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
//
// Bytes from a file or a command line shown in a message, so that no byte
// of theirs can break or forge the line they are shown in; and the numbers
// a message shows. Each comes as a writer into room the caller reserved,
// the most it writes known beforehand, so that a message is composed with
// one reservation, and as an append to a GString.
#pragma once

#include <glib.h>

#include <string.h>

#include <concepts>
#include <cstddef>
#include <limits>
#include <string_view>
#include <type_traits>

// Longer quotes are cut: a message stays one readable line.
inline constexpr size_t MAX_QUOTE = 40;

// Writes `text` as it is at `out`; returns the end.
inline char *write_text(char *out, std::string_view text) {
  return static_cast<char *>(memcpy(out, text.data(), text.size())) +
         text.size();
}

// The most bytes write_number writes for a number_type.
template <std::integral number_type>
inline constexpr size_t MAX_NUMBER_SIZE =
    std::numeric_limits<number_type>::digits10 + 1 +
    std::is_signed_v<number_type>;

// Writes `number` in decimal at `out`; returns the end.
template <std::integral number_type>
char *write_number(char *out, number_type number) {
  // Through the unsigned type, so that the lowest value has its digits too.
  using magnitude_type = std::make_unsigned_t<number_type>;
  auto value = static_cast<magnitude_type>(number);
  if (number < 0) {
    value = static_cast<magnitude_type>(0 - value);
    *out++ = '-';
  }
  // Counted first, so that the digits go straight to their places.
  size_t digits = 1;
  for (magnitude_type limit = 10;
       digits < MAX_NUMBER_SIZE<magnitude_type> && value >= limit;
       limit = static_cast<magnitude_type>(limit * 10))
    ++digits;
  char *const end = out + digits;
  for (char *at = end; at != out; value /= 10)
    *--at = static_cast<char>('0' + value % 10);
  return end;
}

// The most bytes write_escaped writes for `size` bytes.
constexpr size_t max_escaped_size(size_t size) {
  return 4 * size;
}

// Writes `bytes` at `out` with each byte that is not printable ASCII
// escaped as C writes it (\t, \xff), and backslashes and single quotes
// escaped; returns the end.
char *write_escaped(char *out, std::string_view bytes);

// The most bytes write_quoted writes for `size` bytes.
constexpr size_t max_quoted_size(size_t size) {
  return 2 + max_escaped_size(size < MAX_QUOTE ? size : MAX_QUOTE) +
         sizeof " ( bytes in all)" - 1 + MAX_NUMBER_SIZE<size_t>;
}

// Writes `bytes` between single quotes, escaped, cut after MAX_QUOTE bytes
// with their number said; returns the end.
char *write_quoted(char *out, std::string_view bytes);

// Appends what `write` writes, in at most `most` bytes, to `out`: the room
// is reserved once, and what is left of it cut off.
template <class writer_type>
void append_written(GString *out, size_t most, const writer_type &write) {
  const size_t start = out->len;
  g_string_set_size(out, start + most);
  const char *end = write(out->str + start);
  // A shorter size cuts as g_string_truncate would, through a function the
  // writer binds anyway (the start-up rule, in kelvaron_info.cpp).
  g_string_set_size(out, static_cast<size_t>(end - out->str));
}

// Appends `text` as it is, its length known, through the append the writer
// binds anyway (the start-up rule, in kelvaron_info.cpp).
inline void append_text(GString *out, std::string_view text) {
  g_string_append_len(out, text.data(), static_cast<gssize>(text.size()));
}

// Appends `text`, a message that quotes paths and bytes itself, with each
// byte that is not printable ASCII escaped as write_escaped escapes it; its
// own quotes and backslashes stay. A file name's line feed then forges no
// line of a script's log.
void append_message(GString *out, std::string_view text);

// The same writers, appending to `out`.
void append_escaped(GString *out, std::string_view bytes);
void append_quoted(GString *out, std::string_view bytes);

// The same, as a string owned by the caller.
char *quote_bytes(std::string_view bytes);

// Appends the decimal digits of `number`, by write_number: printf's parsing
// and conversions would cost more than the message they are in.
template <std::integral number_type>
void append_decimal(GString *out, number_type number) {
  char digits[MAX_NUMBER_SIZE<number_type>];
  g_string_append_len(
      out, digits, static_cast<gssize>(write_number(digits, number) - digits));
}
