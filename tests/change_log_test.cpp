// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
#include "change_log.h"

#include "record_edit.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// 300 bytes that the writer takes and a message escapes every one of.
std::string long_utf8_value() {
  std::string value;
  for (int i = 0; i < 150; ++i)
    value += "\xc3\xbf";
  return value;
}

// Every part at its longest still fits one datagram, the head whole and
// the list cut with a count of the rest.
TEST(format_change_message, longest_parts_fit_one_datagram) {
  const std::string long_value = long_utf8_value();
  GArray *changes = new_change_list();
  for (const char *field : {"hwid", "boardid", "mac"})
    ASSERT_EQ(add_changes(changes, field, long_value.c_str()), nullptr);
  // Every other key, the date's too, which add_changes would refuse "v"
  // for: the log lists what is in place, whatever wrote it.
  for (int key = 3; key <= 256; ++key) {
    record_change change{key, g_strdup("v")};
    g_array_append_val(changes, change);
  }
  GArray *diffs = new_diff_list();
  GString *after =
      apply_changes("", {g_array_new(FALSE, FALSE, 1), 0}, changes, diffs);
  const std::string path = "/" + std::string(4000, '\n');
  const std::string sudo_user(300, '\'');
  GString *message = format_change_message(
      {path.c_str(), "", {after->str, after->len}, diffs, "--repair"},
      {4294967294u, sudo_user.c_str()}, 2147483647);
  const std::string text(message->str, message->len);
  EXPECT_LE(text.size(), MAX_LOG_MESSAGE) << text;
  EXPECT_TRUE(text.starts_with("<13>kelvaron_set[2147483647]: changed "
                               "...\\n\\n"))
      << text;
  EXPECT_NE(text.find(" (uid 4294967294, SUDO_USER '\\'\\'"), std::string::npos)
      << text;
  EXPECT_NE(text.find(", --repair): HWID (none) -> '\\xc3\\xbf"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with(" more")) << text;
  g_string_free(message, TRUE);
  g_string_free(after, TRUE);
  g_array_free(diffs, TRUE);
  g_array_free(changes, TRUE);
}

// Once an item does not fit, nothing after it is shown, however short:
// what is cut is the rest of the list, which the count covers.
TEST(format_change_message, nothing_shown_after_an_item_cut) {
  const std::string long_value = long_utf8_value();
  GArray *changes = new_change_list();
  ASSERT_EQ(add_changes(changes, "hwid", long_value.c_str()), nullptr);
  ASSERT_EQ(add_changes(changes, "3", "v"), nullptr);
  GArray *diffs = new_diff_list();
  GString *after =
      apply_changes("", {g_array_new(FALSE, FALSE, 1), 0}, changes, diffs);
  // A head at its longest in escapes: no room left for the HWID's item,
  // but some for "key 3".
  const std::string path = "/" + long_value;
  GString *message = format_change_message(
      {path.c_str(), "", {after->str, after->len}, diffs, "--repair"},
      {4294967294u, long_value.c_str()}, 2147483647);
  const std::string text(message->str, message->len);
  EXPECT_LE(text.size(), MAX_LOG_MESSAGE) << text;
  EXPECT_TRUE(text.ends_with(", --repair): 2 more")) << text;
  g_string_free(message, TRUE);
  g_string_free(after, TRUE);
  g_array_free(diffs, TRUE);
  g_array_free(changes, TRUE);
}

} // namespace
