// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
#include "quote.h"

#include <gtest/gtest.h>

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

TEST(append_escaped, never_cuts) {
  GString *out = g_string_new(nullptr);
  append_escaped(out, std::string(50, 'y') + "\n");
  EXPECT_EQ(std::string(out->str), std::string(50, 'y') + "\\n");
  g_string_free(out, TRUE);
}

} // namespace
