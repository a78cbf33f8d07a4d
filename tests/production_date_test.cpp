// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
#include "production_date.h"

#include "fields.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

// Year, month, day, hour, minute with one record replaced or, when the
// replacement is nullptr, removed.
records date(int key = 0, const char *replacement = "") {
  records r{{7, "2019"}, {8, "5"}, {9, "14"}, {10, "8"}, {11, "30"}};
  // Key 0 stands for no change, so date() gives the base date 2019-05-14 08:30 and record 0 can't
  // be set through this helper.
  if (key != 0) {
    if (replacement == nullptr)
      r.erase(key);
    else
      r[key] = replacement;
  }
  return r;
}

// Formats the records through the definition at index 3 of field_defs, so reordering that array
// would change what these tests exercise. The text is copied into a std::string while the table is
// still alive, and the caller's result does not depend on the table.
std::string production_date(const records &r) {
  entry_table_ptr table = make_table(r);
  return std::string(format_production_date(field_defs[3], *table));
}

TEST(format_production_date, composes_valid_records) {
  // Values are read by their leading number: "5th" and " +5" both give month 05. Text without
  // digits reads as 0, which passes for the hour and minute because their ranges start at 0, so
  // "x" as the hour prints 00.
  const std::pair<records, const char *> cases[] = {
      {date(), "2019-05-14 08:30:00"},
      {date(7, "2016"), "2016-05-14 08:30:00"},
      {date(7, "2038"), "2038-05-14 08:30:00"},
      {date(8, "1"), "2019-01-14 08:30:00"},
      {date(8, "12"), "2019-12-14 08:30:00"},
      {date(9, "1"), "2019-05-01 08:30:00"},
      {date(9, "31"), "2019-05-31 08:30:00"},
      {date(10, "0"), "2019-05-14 00:30:00"},
      {date(10, "23"), "2019-05-14 23:30:00"},
      {date(11, "0"), "2019-05-14 08:00:00"},
      {date(11, "59"), "2019-05-14 08:59:00"},
      {date(8, "05"), "2019-05-14 08:30:00"},
      {date(8, "5th"), "2019-05-14 08:30:00"},
      {date(8, " +5"), "2019-05-14 08:30:00"},
      {date(10, "x"), "2019-05-14 00:30:00"},
      {date(11, ""), "2019-05-14 08:00:00"},
  };
  for (const auto &[r, expected] : cases)
    EXPECT_EQ(production_date(r), expected) << testing::PrintToString(r);
  // No calendar check: February 31 is accepted.
  records february = date(8, "2");
  // date() replaces one record at a time, so the second change is made on its result.
  february[9] = "31";
  EXPECT_EQ(production_date(february), "2019-02-31 08:30:00");
}

TEST(format_production_date, missing_or_out_of_range_is_invalid) {
  // An empty or non-numeric month, day or year reads as 0 and falls below its range. A missing
  // record is refused even for the hour and minute, where an empty one passes as 0. In the 64-bit
  // rows, 4294969315 is 2^32 + 2019, which cut to 32 bits would be a valid year.
  const records cases[] = {
      date(7, "2015"),
      date(7, "2039"),
      date(8, "0"),
      date(8, "13"),
      date(9, "0"),
      date(9, "32"),
      date(10, "24"),
      date(11, "60"),
      date(7, "-1"),
      date(8, "-1"),
      date(9, "-1"),
      date(10, "-1"),
      date(11, "-1"),
      date(7, "x"),
      date(8, ""),
      date(9, "day"),
      date(7, nullptr),
      date(8, nullptr),
      date(9, nullptr),
      date(10, nullptr),
      date(11, nullptr),
      // Checked as whole 64-bit values: the low 32 bits would pass.
      date(7, "4294969315"),
      date(8, "4294967301"),
      date(10, "-4294967296"),
      date(9, "2147483662"),
      date(7, "99999999999999999999"),
      date(11, "-99999999999999999999"),
      date(7, "9223372036854775807"),
  };
  for (const records &r : cases)
    EXPECT_EQ(production_date(r), "<INVALID>") << testing::PrintToString(r);
}

// The order of the calls matters: each failing call directly follows a successful one, so text
// left over from the earlier call would show in place of <INVALID>. The first failure is a range
// error, the second a missing record.
TEST(format_production_date, earlier_date_does_not_survive_a_failed_check) {
  EXPECT_EQ(production_date(date()), "2019-05-14 08:30:00");
  EXPECT_EQ(production_date(date(7, "2039")), "<INVALID>");
  EXPECT_EQ(production_date(date()), "2019-05-14 08:30:00");
  EXPECT_EQ(production_date(date(9, nullptr)), "<INVALID>");
}

// Both forms kelvaron_info prints and ISO 8601's T, each component at its
// limits, and every refusal; kelvaron_set's operands reach the parser
// through add_changes (record_edit_test.cpp).
TEST(parse_production_date, reads_both_forms_and_refuses_the_rest) {
  // record_edit_test.cpp expects this same wording after its own prefix, so a change to the
  // message has to be made in both.
  const std::string wrong_form =
      "give it as YYYY-MM-DD hh:mm:00 or YYYY-MM-DD hh:mm (a T for the space "
      "too), or now";
  const struct {
    const char *text;
    stored_date values; // when accepted
    // Empty for an accepted text; otherwise the whole message, compared exactly.
    std::string refusal;
  } cases[] = {
      {"2019-05-14 08:30:00", {2019, 5, 14, 8, 30}, ""},
      {"2038-12-31 23:59", {2038, 12, 31, 23, 59}, ""},
      {"2016-01-01 00:00", {2016, 1, 1, 0, 0}, ""},
      {"", {}, wrong_form},
      {"2019-5-14 08:30", {}, wrong_form},
      {"2019-05-14 08:30 ", {}, wrong_form},
      // ISO 8601's T in place of the space, and nowhere else.
      {"2019-05-14T08:30", {2019, 5, 14, 8, 30}, ""},
      {"2019-05-14T08:30:00", {2019, 5, 14, 8, 30}, ""},
      {"2019-05-14t08:30", {}, wrong_form},
      {"2019-05-14T08:30Z", {}, wrong_form},
      {"2019-05T14 08:30", {}, wrong_form},
      {"2019-05-14 08:30:15", {}, "the seconds are not stored, and must be 00"},
      // A 0 in the last place, or one more 0, is not the seconds 00.
      {"2019-05-17 10:30:50", {}, "the seconds are not stored, and must be 00"},
      {"2019-05-17 10:30:000", {}, wrong_form},
      {"2015-05-14 08:30", {}, "the year 2015 is outside 2016 to 2038"},
      {"2039-05-14 08:30", {}, "the year 2039 is outside 2016 to 2038"},
      {"2019-00-14 08:30", {}, "the month 0 is outside 1 to 12"},
      {"2019-13-14 08:30", {}, "the month 13 is outside 1 to 12"},
      {"2019-05-00 08:30", {}, "the day 0 is outside 1 to 31"},
      {"2019-05-32 08:30", {}, "the day 32 is outside 1 to 31"},
      {"2019-05-14 24:30", {}, "the hour 24 is outside 0 to 23"},
      {"2019-05-14 08:60", {}, "the minute 60 is outside 0 to 59"},
  };
  for (const auto &t : cases) {
    stored_date values{};
    // A null result means the text was accepted; otherwise it is a message that the caller must
    // free.
    char *reason = parse_production_date(t.text, values);
    EXPECT_EQ(reason != nullptr ? std::string(reason) : "", t.refusal)
        << t.text;
    // The values are compared only on acceptance, so the {} in the refused rows claims nothing
    // about what the parser leaves there.
    if (reason == nullptr) {
      EXPECT_EQ(values, t.values) << t.text;
    }
    // g_free ignores null, so accepted cases need no branch.
    g_free(reason);
  }
}

} // namespace
