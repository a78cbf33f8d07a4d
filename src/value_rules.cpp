// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
#include "value_rules.h"

#include "fields.h"

#include <glib.h>

#include <array>

namespace {

// The length of the UTF-8 sequence at `at`, or 0 when the bytes there are
// not one (an overlong form, a surrogate or beyond U+10FFFF included).
size_t utf8_length(std::string_view text, size_t at, uint32_t &code) {
  const auto byte = [&](size_t i) {
    return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0u;
  };
  const unsigned lead = byte(0);
  size_t length = 0;
  unsigned low = 0x80, high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    code = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    code = lead & 0x0f;
    low = lead == 0xe0 ? 0xa0 : low;
    high = lead == 0xed ? 0x9f : high;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    code = lead & 0x07;
    low = lead == 0xf0 ? 0x90 : low;
    high = lead == 0xf4 ? 0x8f : high;
  } else {
    return 0;
  }
  for (size_t i = 1; i < length; ++i) {
    const unsigned next = byte(i);
    if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xbf))
      return 0;
    code = code << 6 | (next & 0x3f);
  }
  return length;
}

// The first byte fault of `value`. Printable ASCII, as a factory writes
// its values, costs one comparison a byte.
value_finding find_byte_fault(std::string_view value) {
  for (size_t at = 0; at < value.size(); ++at) {
    if (static_cast<unsigned char>(value[at]) < 0x80)
      continue;
    uint32_t code = 0;
    const size_t length = utf8_length(value, at, code);
    if (length == 0)
      return {value_flaw::not_utf8, at, 1};
    if (code == 0xfeff)
      return {value_flaw::byte_order_mark, at, length};
    if (code == 0xa0 || code == 0x2007 || code == 0x202f)
      return {value_flaw::no_break_space, at, length};
    if (g_unichar_type(code) == G_UNICODE_FORMAT)
      return {value_flaw::format_character, at, length};
    at += length - 1;
  }
  return {};
}

bool is_blank(char byte) {
  return byte == ' ' || byte == '\t';
}

// The value of a hex digit, or -1. By hand: g_ascii_xdigit_value would
// bind another function at the checker's start-up.
int hex_digit_value(char digit) {
  if (digit >= '0' && digit <= '9')
    return digit - '0';
  const char lower = static_cast<char>(digit | 0x20);
  if (lower >= 'a' && lower <= 'f')
    return lower - 'a' + 10;
  return -1;
}

// The six octets of an address written in one of the common notations:
// six pairs of hex digits between colons or between hyphens, three groups
// of four between dots, or (`bare`) twelve digits without a separator.
bool parse_address(std::string_view text, std::array<unsigned, 6> &octets,
                   bool &bare) {
  size_t group = 0;
  char separator = '\0';
  if (text.size() == 17 && (text[2] == ':' || text[2] == '-')) {
    group = 2;
    separator = text[2];
  } else if (text.size() == 14 && text[4] == '.') {
    group = 4;
    separator = '.';
  } else if (text.size() != 12) {
    return false;
  }
  bare = separator == '\0';
  // Counted rather than divided: the unit has no division instruction.
  size_t digits = 0;
  size_t in_group = 0; // digits since the last separator
  for (const char byte : text) {
    if (group != 0 && in_group == group) {
      if (byte != separator)
        return false;
      in_group = 0;
      continue;
    }
    const int value = hex_digit_value(byte);
    if (value < 0)
      return false;
    unsigned &octet = octets[digits >> 1];
    octet = octet << 4 | static_cast<unsigned>(value);
    ++digits;
    ++in_group;
  }
  return true;
}

value_finding check_address(std::string_view value) {
  std::array<unsigned, 6> octets{};
  bool bare = false;
  if (!parse_address(value, octets, bare))
    return {value_flaw::not_an_address};
  // A serial number in the bare form can look like any address.
  if (bare)
    return {value_flaw::bare_address};
  unsigned all_or = 0, all_and = 0xff;
  for (const unsigned octet : octets) {
    all_or |= octet;
    all_and &= octet;
  }
  if (all_or == 0)
    return {value_flaw::zero_address};
  if (all_and == 0xff)
    return {value_flaw::broadcast_address};
  if ((octets[0] & 1) != 0)
    return {value_flaw::multicast_address};
  return {};
}

} // namespace

bool is_value_error(value_flaw flaw) {
  switch (flaw) {
  case value_flaw::byte_order_mark:
  case value_flaw::format_character:
  case value_flaw::no_break_space:
  case value_flaw::not_utf8:
  case value_flaw::zero_address:
  case value_flaw::broadcast_address:
  case value_flaw::multicast_address:
    return true;
  case value_flaw::none:
  case value_flaw::blanks:
  case value_flaw::not_an_address:
  case value_flaw::bare_address:
    return false;
  }
  return false;
}

value_finding check_field_value(const field_def &row, std::string_view value) {
  if (const value_finding found = find_byte_fault(value);
      found.flaw != value_flaw::none)
    return found;
  const value_finding address =
      row.key == MAC_KEY ? check_address(value) : value_finding{};
  if (is_value_error(address.flaw))
    return address;
  if (!value.empty() && (is_blank(value.front()) || is_blank(value.back())))
    return {value_flaw::blanks};
  return address;
}
