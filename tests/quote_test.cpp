// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
#include "quote.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

namespace {

std::string quote_of(std::string_view bytes) {
  char *text = quote_bytes(bytes);
  std::string copy(text);
  g_free(text);
  return copy;
}

TEST(quote_bytes, escapes_every_byte_that_is_not_printable_ascii) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "''"},
      {"plain ~ text", "'plain ~ text'"},
      {"\t\r\n", "'\\t\\r\\n'"},
      {"\\'", "'\\\\\\''"},
      {std::string("\0\x01\x1f", 3), "'\\x00\\x01\\x1f'"},
      {" \x7e\x7f\x80\xff", "' ~\\x7f\\x80\\xff'"},
      {std::string(40, 'x'), "'" + std::string(40, 'x') + "'"},
      {std::string(41, 'x'),
       "'" + std::string(40, 'x') + "' (41 bytes in all)"},
  };
  for (const auto &[bytes, expected] : cases)
    EXPECT_EQ(quote_of(bytes), expected) << testing::PrintToString(bytes);
}

// After what `out` held, and no longer than what it wrote: the room it
// reserved and did not fill is cut off.
TEST(append_escaped, never_cuts) {
  GString *out = g_string_new("head ");
  append_escaped(out, std::string(50, 'y') + "\n");
  EXPECT_EQ(std::string(out->str, out->len),
            "head " + std::string(50, 'y') + "\\n");
  g_string_free(out, TRUE);
}

// Every number's digits, the limits of each type among them, in no more
// than the room said.
TEST(write_number, writes_each_digit_in_its_place) {
  const auto written = [](auto number) {
    char room[MAX_NUMBER_SIZE<decltype(number)> + 1];
    const char *end = write_number(room, number);
    EXPECT_LE(static_cast<size_t>(end - room), sizeof room - 1);
    return std::string(static_cast<const char *>(room), end);
  };
  EXPECT_EQ(written(0), "0");
  EXPECT_EQ(written(9u), "9");
  EXPECT_EQ(written(10u), "10");
  EXPECT_EQ(written(99), "99");
  EXPECT_EQ(written(100), "100");
  EXPECT_EQ(written(-1), "-1");
  EXPECT_EQ(written(std::numeric_limits<int32_t>::min()), "-2147483648");
  EXPECT_EQ(written(std::numeric_limits<uint32_t>::max()), "4294967295");
  EXPECT_EQ(written(std::numeric_limits<int64_t>::min()),
            "-9223372036854775808");
  EXPECT_EQ(written(std::numeric_limits<int64_t>::max()),
            "9223372036854775807");
  EXPECT_EQ(written(std::numeric_limits<uint64_t>::max()),
            "18446744073709551615");
}

// The room said is room enough: every byte escaped at its longest, and a
// quote cut with its count.
TEST(write_quoted, stays_within_the_room_said) {
  for (const size_t size :
       {size_t{0}, size_t{1}, MAX_QUOTE, MAX_QUOTE + 1, size_t{100000}}) {
    const std::string bytes(size, '\x80');
    std::string room(max_quoted_size(size) + 1, '#');
    const char *end = write_quoted(room.data(), bytes);
    EXPECT_LE(static_cast<size_t>(end - room.data()), max_quoted_size(size));
    EXPECT_EQ(room.back(), '#');
  }
}

} // namespace
