// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
#include "record_edit.h"

#include "edit_check.h"
#include "kelvaron_file.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The changes an operand asks for, or its refusal.
struct asked {
  std::vector<std::pair<int, std::optional<std::string>>> changes;
  std::string refusal;
  bool operator==(const asked &) const = default;
};

void PrintTo(const asked &a, std::ostream *os) {
  *os << "refusal '" << a.refusal << "', " << a.changes.size() << " changes:";
  for (const auto &[key, value] : a.changes)
    *os << " " << key << "=" << (value ? *value : "(remove)");
}

// The changes of `changes`, and `reason` (freed), as an asked.
asked collect(GArray *changes, char *reason) {
  asked a;
  if (reason != nullptr)
    a.refusal = reason;
  g_free(reason);
  for (guint i = 0; i < changes->len; ++i) {
    const auto &change = g_array_index(changes, record_change, i);
    a.changes.emplace_back(change.key,
                           change.value != nullptr
                               ? std::optional<std::string>(change.value)
                               : std::nullopt);
  }
  g_array_free(changes, TRUE);
  return a;
}

asked ask(const char *name, const char *value) {
  GArray *changes = new_change_list();
  char *reason = add_changes(changes, name, value);
  return collect(changes, reason);
}

const std::string unknown = "no field or key of that name (fields: HWID, "
                            "BoardID, MAC, ProductionDate; keys: 0 to 256)";
const std::string date_format =
    "not a production date: give it as YYYY-MM-DD hh:mm:00 or YYYY-MM-DD "
    "hh:mm (a T for the space too), or now";

TEST(add_changes, names_keys_and_dates) {
  using c = std::vector<std::pair<int, std::optional<std::string>>>;
  const struct {
    const char *name;
    const char *value;
    asked expected;
  } cases[] = {
      {"HwId", "x", {c{{0, "x"}}, ""}},
      {"boardid", "a:b c\xc3\xa9~", {c{{1, "a:b c\xc3\xa9~"}}, ""}},
      // The value rules are the fields': another key takes any bytes.
      {"3", "a:b c\x80\xff~", {c{{3, "a:b c\x80\xff~"}}, ""}},
      // A warning of the checker is the whole file's to judge, not the
      // operand's.
      {"mac", "x", {c{{2, "x"}}, ""}},
      {"MAC", nullptr, {c{{2, std::nullopt}}, ""}},
      {"3", "rev C", {c{{3, "rev C"}}, ""}},
      {"3", "", {c{{3, ""}}, ""}},
      {"255", "x", {c{{255, "x"}}, ""}},
      // The seal's key is --seal's and --unseal's, and its form the seal's.
      {"256",
       "x",
       {{},
        "key 256 is the seal's: --seal writes it (--reseal, when it does not "
        "match the records)"}},
      {"256", nullptr, {{}, "key 256 is the seal's: --unseal removes it"}},
      {"20",
       "sha256:"
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       {{},
        "a value that holds a seal (sha256: and 64 hex digits) would read as "
        "the seal out of place"}},
      {"007", "2019", {c{{7, "2019"}}, ""}},
      // What the checker only warns of is written.
      {"8", " 12", {c{{8, " 12"}}, ""}},
      {"productiondate",
       "2019-05-14T08:30",
       {c{{7, "2019"}, {8, "5"}, {9, "14"}, {10, "8"}, {11, "30"}}, ""}},
      {"productiondate",
       "2019-05-14T08:30:00",
       {c{{7, "2019"}, {8, "5"}, {9, "14"}, {10, "8"}, {11, "30"}}, ""}},
      {"productiondate",
       "2019-05-14 08:30:00",
       {c{{7, "2019"}, {8, "5"}, {9, "14"}, {10, "8"}, {11, "30"}}, ""}},
      {"productiondate",
       nullptr,
       {c{{7, std::nullopt},
          {8, std::nullopt},
          {9, std::nullopt},
          {10, std::nullopt},
          {11, std::nullopt}},
        ""}},
      // Refused, each adding nothing.
      {"nosuch", "x", {{}, unknown}},
      {"-1", "x", {{}, unknown}},
      {"+3", "x", {{}, unknown}},
      {"", "x", {{}, unknown}},
      {"hwi", "x", {{}, unknown}},
      {"257", "x", {{}, "key 257 is outside 0 to 256"}},
      {"99999999999", "x", {{}, "key 99999999999 is outside 0 to 256"}},
      // Refused by its value however long, as the reader reads it.
      {"1234567890123456789",
       "x",
       {{}, "key 1234567890123456789 is outside 0 to 256"}},
      {"00000000000000000000003", "x", {{{3, "x"}}, ""}},
      {"hwid",
       "a\t:b",
       {{},
        "the value holds a TAB colon, which would be read as a second "
        "separator"}},
      {"3",
       "a\r\nb",
       {{}, "the value holds a CR LF, which would end its line"}},
      // The date parser's own cases are in production_date_test.cpp; "now"
      // is the edit's, in any case (now_in_any_case).
      {"ProductionDate", "2019-05-14 08:30 ", {{}, date_format}},
      // What kelvaron_check would call an error of the field, in its words.
      {"HwId", "", {{}, "HWID is empty (record 0)"}},
      {"1", "", {{}, "BoardID is empty (record 1)"}},
      {"mac", "", {{}, "MAC is empty (record 2)"}},
      {"boardid",
       "a:b c\x80\xff~",
       {{},
        "BoardID 'a:b c\\x80\\xff~' holds a byte that is not UTF-8 at "
        "byte 6"}},
      {"hwid",
       "\xef\xbb\xbfKV-1",
       {{},
        "HWID holds a byte-order mark '\\xef\\xbb\\xbf' at byte 1, which "
        "shows as nothing or as '?'"}},
      {"mac",
       "FF:FF:FF:FF:FF:FF",
       {{},
        "MAC 'FF:FF:FF:FF:FF:FF' is the broadcast address, which peers "
        "refuse"}},
      {"productiondate",
       "2024-02-30 10:00",
       {{},
        "not a production date: 2024-02 has 29 days: the day 30 never was"}},
      {"007",
       "x",
       {{},
        "ProductionDate is <INVALID>: the year 'x' reads as 0, outside 2016 "
        "to 2038"}},
      {"8",
       "13",
       {{},
        "ProductionDate is <INVALID>: the month '13' reads as 13, outside 1 "
        "to 12"}},
      {"11",
       "-1",
       {{},
        "ProductionDate is <INVALID>: the minute '-1' reads as -1, outside 0 "
        "to 59"}},
      // A control byte of each class, named with its position.
      {"hwid",
       "a\x01",
       {{}, "the value holds the control byte 0x01 at byte 2"}},
      {"hwid", "\x1f", {{}, "the value holds the control byte 0x1f at byte 1"}},
      {"hwid",
       "ab\tc",
       {{}, "the value holds the control byte 0x09 at byte 3"}},
      {"hwid", "a\nb", {{}, "the value holds the control byte 0x0a at byte 2"}},
      {"5", "a\rb", {{}, "the value holds the control byte 0x0d at byte 2"}},
      {"5", "abc\x7f", {{}, "the value holds the control byte 0x7f at byte 4"}},
      {"8", "1\n", {{}, "the value holds the control byte 0x0a at byte 2"}},
      {"productiondate",
       "2019-05-14 08:30:15",
       {{},
        "not a production date: the seconds are not stored, and must be "
        "00"}},
  };
  for (const auto &t : cases)
    EXPECT_EQ(ask(t.name, t.value), t.expected)
        << t.name << "=" << (t.value ? t.value : "(remove)");
}

void note_refusal(void *context, size_t number, std::string_view line,
                  const char *reason) {
  *static_cast<std::string *>(context) +=
      std::to_string(number) + " " + std::string(line) + ": " + reason + "\n";
}

void note_skip(void *context, size_t number, std::string_view line,
               const char *reason) {
  note_refusal(context, number, line,
               (std::string("skipped, ") + reason).c_str());
}

// -f's input: lines as kelvaron_info -o keyvalue prints them, in order;
// every line is checked, each refusal with its number.
TEST(add_line_changes, reads_keyvalue_lines) {
  using c = std::vector<std::pair<int, std::optional<std::string>>>;
  const c date{{7, "2019"}, {8, "5"}, {9, "14"}, {10, "8"}, {11, "30"}};
  const struct {
    std::string lines;
    c changes;
    std::string refused;       // "NUMBER LINE: REASON" lines
    bool only_skipped = false; // the lines are skipped, none refused
  } cases[] = {
      {"HWID=KV-1\nBoardID=FSN\nMAC=00:1B\nProductionDate=2019-05-14 "
       "08:30:00\n",
       [&] {
         c all{{0, "KV-1"}, {1, "FSN"}, {2, "00:1B"}};
         all.insert(all.end(), date.begin(), date.end());
         return all;
       }(),
       ""},
      // CR LF lines, no end on the last, a value with '=', any case.
      {"hwid=a=b\r\n3=rev C\r\nmac=x", c{{0, "a=b"}, {3, "rev C"}, {2, "x"}},
       ""},
      {"", c{}, ""},
      {"\n\r\n", c{}, ""},
      // What kelvaron_info prints for fields without a record sets nothing,
      // and each is named.
      {"HWID=\nBoardID=\r\nMAC=\nProductionDate=<INVALID>\n", c{},
       "1 HWID=: skipped, an empty value sets nothing\n"
       "2 BoardID=: skipped, an empty value sets nothing\n"
       "3 MAC=: skipped, an empty value sets nothing\n"
       "4 ProductionDate=<INVALID>: skipped, \"<INVALID>\" sets nothing\n",
       true},
      // Comments, and a spreadsheet's byte-order mark before the first
      // line only: inside a value it is the checker's error.
      {"# from the CSV\r\n\xef\xbb\xbfhwid=a\n", c{},
       "2 \xef\xbb\xbfhwid=a: " + unknown + "\n"},
      {"\xef\xbb\xbfhwid=a\n#mac=b\n  # not a comment\n", c{{0, "a"}},
       "3   # not a comment: give NAME=VALUE\n"},
      {"hwid=\xef\xbb\xbf"
       "a\n",
       c{},
       "1 hwid=\xef\xbb\xbf"
       "a: HWID holds a byte-order mark '\\xef\\xbb\\xbf' "
       "at byte 1, which shows as nothing or as '?'\n"},
      {"# only a comment\n\n", c{}, ""},
      // Only the date's "<INVALID>" is kelvaron_info's word for none.
      {"HWID=<INVALID>\n", c{{0, "<INVALID>"}}, ""},
      {"7=<INVALID>\n", c{},
       "1 7=<INVALID>: ProductionDate is <INVALID>: the "
       "year '<INVALID>' reads as 0, outside 2016 to "
       "2038\n"},
      // Every line is checked: the good ones around a bad one still read.
      {"hwid=a\nmac=b\nboardid\n3=c\n", c{{0, "a"}, {2, "b"}, {3, "c"}},
       "3 boardid: give NAME=VALUE\n"},
      {"hwid=a\x01"
       "b\nnosuch=\nmac=\x7f\n",
       c{},
       "1 hwid=a\x01"
       "b: the value holds the control byte 0x01 at byte 2\n"
       "2 nosuch=: " +
           unknown +
           "\n"
           "3 mac=\x7f: the value holds the control byte 0x7f at byte 1\n"},
      {"hwid=a\rb\r\n", c{},
       "1 hwid=a\rb: the value holds the control byte 0x0d at byte 2\n"},
      {std::string("hwid=a\0b\n", 9), c{},
       "1 hwid=a" + std::string(1, '\0') +
           "b: the line holds a NUL byte at byte 7\n"},
      {"productiondate=2019-13-14 08:30\n", c{},
       "1 productiondate=2019-13-14 08:30: not a production date: the month "
       "13 is outside 1 to 12\n"},
  };
  for (const auto &t : cases) {
    GArray *changes = new_change_list();
    std::string refused;
    const lines_read read =
        add_line_changes(changes, t.lines, {note_refusal, note_skip, &refused});
    EXPECT_EQ(read.accepted, t.only_skipped || t.refused.empty())
        << testing::PrintToString(t.lines);
    EXPECT_EQ(refused, t.refused) << testing::PrintToString(t.lines);
    EXPECT_EQ(collect(changes, nullptr).changes, t.changes)
        << testing::PrintToString(t.lines);
  }
}

// Applies random changes to the file `bytes`, and checks that the reader's
// table of the new file is the old one with the changes applied, for all
// 257 keys, that the diffs say what changed, and that every byte outside
// the changed records' lines stays.
void check_round_trip(const std::string &bytes, std::mt19937 &random) {
  static const int keys[] = {0, 1, 2, 3, 7, 8, 9, 10, 11, 200, 256};
  static const char *const values[] = {
      "",    "x",     "caf\xc3\xa9", "a\tb", "two\nlines",
      "v:w", "end\r", "\xff",        "2019", "14"};
  GArray *changes = new_change_list();
  const int count = static_cast<int>(random() % 5);
  for (int i = 0; i < count; ++i) {
    const int key = keys[random() % std::size(keys)];
    const bool removal = random() % 4 == 0;
    const char *value =
        removal ? nullptr : values[random() % std::size(values)];
    // Any value the reader reads back, whatever add_changes refuses.
    record_change change{key, value != nullptr ? g_strdup(value) : nullptr};
    g_array_append_val(changes, change);
  }
  GArray *diffs = new_diff_list();
  const std::string after = edited(bytes, changes, diffs);
  const record_map before_records = read_records_of(bytes);
  const record_map after_records = read_records_of(after);
  EXPECT_EQ(after_records, changed_records(before_records, changes))
      << testing::PrintToString(bytes);
  EXPECT_TRUE(diffs_match(diffs, before_records, after_records))
      << testing::PrintToString(bytes);
  EXPECT_EQ(without_lines(after, changed_keys(changes)),
            without_lines(bytes, changed_keys(changes)))
      << testing::PrintToString(bytes);
  g_array_free(diffs, TRUE);
  g_array_free(changes, TRUE);
}

TEST(apply_changes, round_trip_over_random_files) {
  std::mt19937 random(5);
  for (int round = 0; round < 2000; ++round)
    check_round_trip(random_data_file(random), random);
}

TEST(apply_changes, round_trip_over_the_loader_fuzz_corpus) {
  std::mt19937 random(9);
  int files = 0;
  for (const auto &entry :
       std::filesystem::directory_iterator("fuzz/corpus/loader")) {
    for (int round = 0; round < 20; ++round)
      check_round_trip(slurp(entry.path()), random);
    ++files;
  }
  EXPECT_GT(files, 0);
}

TEST(apply_changes, replaces_in_place_and_appends_before_the_tail) {
  const std::string bytes("junk\r\n0\t:a\r\n1\t:b\r\n0\t:c\r\ntail\0rest", 33);
  GArray *changes = new_change_list();
  ASSERT_EQ(add_changes(changes, "hwid", "new"), nullptr);
  ASSERT_EQ(add_changes(changes, "3", "three"), nullptr);
  ASSERT_EQ(add_changes(changes, "3", "last"), nullptr);
  ASSERT_EQ(add_changes(changes, "mac", nullptr), nullptr);
  GArray *diffs = new_diff_list();
  EXPECT_EQ(
      edited(bytes, changes, diffs),
      std::string("junk\r\n1\t:b\r\n0\t:new\r\n3\t:last\r\ntail\0rest", 38));
  // Removing a record that is not there changes nothing.
  ASSERT_EQ(diffs->len, 2u);
  EXPECT_STREQ(g_array_index(diffs, record_diff, 0).old_value, "c");
  EXPECT_STREQ(g_array_index(diffs, record_diff, 0).new_value, "new");
  EXPECT_EQ(g_array_index(diffs, record_diff, 1).old_value, nullptr);
  EXPECT_STREQ(g_array_index(diffs, record_diff, 1).new_value, "last");
  g_array_free(diffs, TRUE);
  g_array_free(changes, TRUE);
}

// The repaired file `bytes`: what the reader takes is the same, and it
// takes every line, each key once, and no byte is ignored.
void check_repair(const std::string &bytes) {
  GArray *changes = new_change_list();
  GArray *diffs = new_diff_list();
  GString *content = repair_records(bytes, bytes, changes, diffs);
  const std::string after(content->str, content->len);
  g_string_free(content, TRUE);
  const std::string shown = testing::PrintToString(bytes);
  EXPECT_EQ(read_records_of(after), read_records_of(bytes)) << shown;
  EXPECT_EQ(diffs->len, 0u) << shown;
  accepted_lines found = find_accepted_lines(after);
  std::vector<bool> seen(MAX_KELVARON_KEY + 1);
  size_t covered = 0;
  for (guint i = 0; i < found.lines->len; ++i) {
    const auto &line = g_array_index(found.lines, accepted_line, i);
    EXPECT_FALSE(seen[static_cast<size_t>(line.key)]) << shown;
    seen[static_cast<size_t>(line.key)] = true;
    EXPECT_EQ(line.offset, covered) << shown;
    covered += line.length;
  }
  EXPECT_EQ(covered, after.size()) << shown;
  clear_accepted_lines(found);
  g_array_free(diffs, TRUE);
  g_array_free(changes, TRUE);
}

TEST(repair_records, random_files_and_the_loader_fuzz_corpus) {
  std::mt19937 random(29);
  for (int round = 0; round < 2000; ++round)
    check_repair(random_data_file(random));
  for (const auto &entry :
       std::filesystem::directory_iterator("fuzz/corpus/loader"))
    check_repair(slurp(entry.path()));
}

TEST(with_crlf_line_ends, every_line_end_up_to_the_nul) {
  const struct {
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"a\nb\rc\r\nd", "a\r\nb\r\nc\r\nd"},
      {"\r\r\n\n\r", "\r\n\r\n\r\n\r\n"},
      {std::string("a\n\0b\nc\r", 7), std::string("a\r\n\0b\nc\r", 8)},
      {"", ""},
  };
  for (const auto &c : cases) {
    GString *out = with_crlf_line_ends(c.bytes);
    EXPECT_EQ(std::string(out->str, out->len), c.expected)
        << testing::PrintToString(c.bytes);
    g_string_free(out, TRUE);
  }
}

// Only the lines the reader accepts, each whole with its CR LF and where
// its value starts; new records go after the last CR LF, before the
// ignored tail, and nothing after a NUL byte is a line.
TEST(find_accepted_lines, the_readers_records_and_where_new_ones_go) {
  const std::string bytes("x\r\n7\t:2019\r\nbad\t:a\t:b\r\n257\t:v\r\n"
                          "\r\n 12\t:\r\n1\t:lf\ntail\0"
                          "3\t:after\r\n",
                          61);
  accepted_lines found = find_accepted_lines(bytes);
  std::vector<std::vector<size_t>> lines;
  for (guint i = 0; i < found.lines->len; ++i) {
    const auto &line = g_array_index(found.lines, accepted_line, i);
    lines.push_back({line.offset, line.length, line.value_offset,
                     static_cast<size_t>(line.key)});
  }
  EXPECT_EQ(lines,
            (std::vector<std::vector<size_t>>{{3, 9, 3, 7}, {33, 7, 5, 12}}));
  EXPECT_EQ(found.insert_at, 40u);
  clear_accepted_lines(found);
  EXPECT_EQ(found.lines, nullptr);
}

} // namespace
