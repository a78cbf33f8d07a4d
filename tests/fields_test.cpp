// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
#include "fields.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// Tests the field catalogue and what is built on it: finding a row or an output format by name,
// resolving a row's value from an entry table, and rendering values as text. The tests for
// resolving and rendering pick rows by index, so they lean on the order checked here: 0 HWID, 1
// BoardID, 2 MAC, 3 ProductionDate. A record row needs a key of 0 or more, while a date row needs
// a format hook instead. Adding or moving a row means changing the name list here and the indices
// below.
TEST(field_defs, rows_in_order_and_every_keyless_row_has_a_hook) {
  std::vector<std::string> names;
  for (const field_def &row : field_defs) {
    names.emplace_back(row.name);
    switch (row.kind) {
    case field_kind::record:
      EXPECT_GE(row.key, 0) << row.name;
      break;
    case field_kind::production_date:
      EXPECT_NE(row.format, nullptr) << row.name;
      break;
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"HWID", "BoardID", "MAC",
                                             "ProductionDate"}));
}

TEST(find_field, ignores_ascii_case_only) {
  // The last name is two literals because a hex escape takes in any hex digits after it, and the C
  // is one. Its bytes are a UTF-8 accented A, which must not match the plain letter.
  const std::pair<const char *, const char *> cases[] = {
      {"hwid", "HWID"},
      {"Hwid", "HWID"},
      {"HWID", "HWID"},
      {"boardid", "BoardID"},
      {"mAc", "MAC"},
      {"PRODUCTIONDATE", "ProductionDate"},
      {"HWI", nullptr},
      {"HWID ", nullptr},
      {" HWID", nullptr},
      {"HWIDX", nullptr},
      {"", nullptr},
      {"M\xc3\x81"
       "C",
       nullptr},
  };
  for (const auto &[requested, expected] : cases) {
    const field_def *row = find_field(requested);
    // EXPECT_STREQ takes null pointers and holds two nulls equal, so a failed lookup needs no
    // branch of its own.
    EXPECT_STREQ(row != nullptr ? row->name.data() : nullptr, expected)
        << requested;
  }
}

// Every byte in every place of each name, against GLib's own comparison:
// the bytes beside the letters ('@', '[', '`', '{') and those above ASCII
// match no letter.
TEST(find_field, agrees_with_g_ascii_strcasecmp) {
  for (const field_def &row : field_defs) {
    std::string name(row.name);
    for (size_t at = 0; at < name.size(); ++at) {
      // Starts at 1, as a zero byte would end the C string early. In HWID at place 0 just two of
      // the 255 bytes, 'H' and 'h', give a match.
      for (int byte = 1; byte < 256; ++byte) {
        std::string requested = name;
        requested[at] = static_cast<char>(byte);
        const field_def *expected = nullptr;
        for (const field_def &candidate : field_defs) {
          if (g_ascii_strcasecmp(requested.c_str(), candidate.name.data()) == 0)
            expected = &candidate;
        }
        // Compares row addresses, so a hit on the wrong row fails too.
        EXPECT_EQ(find_field(requested.c_str()), expected) << requested;
      }
    }
  }
}

TEST(output_fmt_from_name, matches_names_ignoring_case) {
  // The format is held as an int so that -1 can mean that no format has the name.
  const std::pair<const char *, int> cases[] = {
      {"raw", OUTPUT_FMT_RAW},
      {"RAW", OUTPUT_FMT_RAW},
      {"KeyValue", OUTPUT_FMT_KEYVALUE},
      {"standard", OUTPUT_FMT_STANDARD},
      {"Full", OUTPUT_FMT_FULL},
      {"ra", -1},
      {"fullx", -1},
      {"", -1},
  };
  for (const auto &[name, expected] : cases) {
    output_fmt format = OUTPUT_FMT_STANDARD;
    bool found = output_fmt_from_name(name, &format);
    EXPECT_EQ(found, expected >= 0) << name;
    if (found) {
      EXPECT_EQ(format, expected) << name;
    }
  }
}

TEST(resolve_field, missing_record_gives_empty_value) {
  entry_table_ptr table = make_table({{1, "FSN42"}, {2, ""}});
  // Key 0 has no record and key 2 has an empty one; both resolve to the same empty value.
  EXPECT_EQ(resolve_field(field_defs[0], *table), "");
  EXPECT_EQ(resolve_field(field_defs[1], *table), "FSN42");
  EXPECT_EQ(resolve_field(field_defs[2], *table), "");
}

TEST(resolve_field, hook_giving_nothing_gives_empty_value) {
  entry_table_ptr table = make_table({{5, "x"}});
  const field_def row{field_kind::production_date, -1, "Nothing",
                      "gives nothing",
                      [](const field_def &, const entry_table &) {
                        return std::string_view();
                      }};
  std::string_view value = resolve_field(row, *table);
  EXPECT_EQ(value, "");
  // A null view also compares equal to "", so only this check shows that the hook's null pointer
  // was replaced by a real one.
  EXPECT_NE(value.data(), nullptr);
}

TEST(resolve_field, keyless_row_without_hook_aborts) {
  entry_table_ptr table = make_table({});
  const field_def row{field_kind::production_date, -1, "Broken", "no hook",
                      nullptr};
  EXPECT_DEATH(resolve_field(row, *table), "should not be reached");
}

struct render_case {
  output_fmt format;
  std::vector<std::pair<int, const char *>> fields; // row index, value
  std::string expected;
};

// Labels are right-aligned to 15 columns and values padded to 20 but not cut, so an empty value
// leaves 1 + 20 = 21 spaces after the colon. Raw output puts one space between values and no
// newline at the end; an empty value still counts, so X, empty, Z gives two spaces.
const render_case render_cases[] = {
    {OUTPUT_FMT_STANDARD,
     {{0, ""}},
     std::string(11, ' ') + "HWID:" + std::string(21, ' ') + "\n"},
    {OUTPUT_FMT_KEYVALUE, {{0, ""}}, "HWID=\n"},
    {OUTPUT_FMT_FULL,
     {{0, ""}},
     std::string(11, ' ') + "HWID:" + std::string(21, ' ') +
         " (Ulvo Hardware ID (HWID))\n"},
    {OUTPUT_FMT_RAW, {{0, "X"}, {1, ""}, {2, "Z"}}, "X  Z"},
    {OUTPUT_FMT_RAW, {{0, ""}, {1, "B"}}, " B"},
    {OUTPUT_FMT_STANDARD,
     {{1, "0123456789012345678901234"}},
     "        BoardID: 0123456789012345678901234\n"},
    {OUTPUT_FMT_STANDARD,
     {{3, "2019-05-14 08:30:00"}},
     " ProductionDate: 2019-05-14 08:30:00 \n"},
    {OUTPUT_FMT_FULL,
     {{2, "00:1B:C5:4A:12:7E"}},
     "            MAC: 00:1B:C5:4A:12:7E    (Ulvo MAC / SERNO)\n"},
    {OUTPUT_FMT_KEYVALUE, {{2, "a b"}, {2, "a b"}}, "MAC=a b\nMAC=a b\n"},
    // Past the padding, one space still comes before the description.
    {OUTPUT_FMT_FULL,
     {{1, "012345678901234567890"}},
     "        BoardID: 012345678901234567890 (Factory serial number)\n"},
};

TEST(render_field, writes_each_format) {
  for (const render_case &c : render_cases) {
    SCOPED_TRACE("expected \"" + c.expected + "\"");
    // One output takes all the fields of a case, since the raw separator depends on what was
    // rendered before.
    field_output output;
    for (const auto &[row, value] : c.fields)
      render_field(field_defs[static_cast<size_t>(row)], value, c.format,
                   output);
    EXPECT_EQ(std::string(output.text(), output.length), c.expected);
    // The text must end with its NUL exactly at length.
    EXPECT_EQ(strlen(output.text()), output.length);
    EXPECT_EQ(output.rendered, c.fields.size());
  }
}

} // namespace
