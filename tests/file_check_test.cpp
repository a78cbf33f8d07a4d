// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
#include "file_check.h"

#include "check_agreement.h"
#include "fields.h"
#include "test_support.h"
#include "value_cases.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

// Each finding as "LINE: LEVEL: TEXT", LINE 0 where none applies.
std::vector<std::string> findings_of(const check_result &result) {
  std::vector<std::string> found;
  for (guint i = 0; i < result.findings->len; ++i) {
    const finding &f = g_array_index(result.findings, finding, i);
    found.push_back(std::to_string(f.line) +
                    (f.level == severity::error ? ": error: " : ": warning: ") +
                    f.text);
  }
  return found;
}

// What a test needs from a check_result, copied out so that it outlives the result. The path is
// kept because messages quote it, and for a stream it is known only once the pipe exists.
struct checked {
  std::vector<std::string> findings;
  int status;
  std::string path;
};

checked check_path(const std::string &path) {
  // The result must be freed by the caller, so the findings and the status are copied into c
  // first.
  check_result *result = check_kelvaron_file(path.c_str());
  checked c{findings_of(*result), check_status(*result), path};
  free_check_result(result);
  return c;
}

checked check_bytes(const std::string &bytes) {
  // The directory lives until the return value has been built, so the file is still there while it
  // is checked.
  temp_dir dir;
  return check_path(dir.file("Kelvaron.txt", bytes));
}

// `bytes` checked as a stream: read from a pipe that a thread fills, as
// `{ ...; } | kelvaron_check -H /dev/stdin` reads them.
checked check_stream(const std::string &bytes) {
  // The feed stays in scope until check_path returns, as its thread fills the pipe during the
  // check.
  const pipe_feed feed({bytes});
  // No case expects a status of -1, so a pipe that could not be opened shows up as a failure and
  // not as a clean result.
  if (!feed.opened())
    return {{"pipe failed"}, -1, ""};
  return check_path(feed.path());
}

// Every field present and valid.
const std::string fields =
    "0\t:HW\r\n1\t:FSN\r\n2\t:00:1B:C5:4A:12:7E\r\n7\t:2019\r\n"
    "8\t:5\r\n9\t:14\r\n10\t:8\r\n11\t:30\r\n";
// Its line is 0 because it concerns the whole file. It comes after the findings that have a line.
const std::string no_entries = "0: error: no accepted line: kelvaron_info "
                               "fails with \"no valid entries found\"";

// One input with the exact findings and status it must give. The bytes are a std::string because
// some inputs hold NUL bytes.
struct check_case {
  const char *name;
  std::string bytes;
  std::vector<std::string> findings;
  int status;
  bool stream = false; // read from a pipe, not a regular file
};

const check_case check_cases[] = {
    {"sound file", fields, {}, 0},
    {"a record that holds the text <INVALID>",
     "0\t:<INVALID>\r\n" + fields.substr(fields.find("1\t:")),
     {},
     0},
    {"empty file", "", {no_entries}, 1},
    {"LF line ends",
     "0\t:a\n1\t:b\n",
     {"0: error: line ends are LF; the file needs CR LF", no_entries},
     1},
    {"CR line ends",
     "0\t:a\r1\t:b\r",
     {"0: error: line ends are CR; the file needs CR LF", no_entries},
     1},
    {"LF and CR line ends, told once",
     "0\t:a\n1\t:b\r2\t:c\n",
     {"0: error: line ends are LF; the file needs CR LF", no_entries},
     1},
    {"bytes after the last CR LF",
     fields + "3\t:rev",
     {"9: error: the 6 bytes after the last CR LF (from byte 74) are ignored"},
     1},
    {"LF lines after the last CR LF",
     fields + "3\t:a\n4\t:b\n",
     {"9: error: the 10 bytes after the last CR LF (from byte 74) are "
      "ignored; their line ends are LF, and the file needs CR LF"},
     1},
    {"LF inside a record",
     fields + "3\t:a\n4\t:b\r\n",
     {"9: error: LF without CR does not end a line, so lines 9 to 10 are "
      "one; the file needs CR LF",
      "9: error: line dropped: 2 TAB colon separators, where a record has "
      "one"},
     1},
    {"LF inside a value",
     fields + "3\ta\nb\r\n3\t:a\nb\r\n",
     {"9: error: LF without CR does not end a line, so lines 9 to 10 are "
      "one; the file needs CR LF",
      "9: error: line dropped: no TAB colon separator in '3\\ta\\nb'",
      "11: warning: the value holds an LF, which does not end a line: lines "
      "11 to 12 are one record"},
     1},
    // A stray line before a record makes its key, not its value, hold the LF.
    {"LF inside a key",
     "stray\n" + fields,
     {"1: warning: the key holds an LF, which does not end a line: lines 1 "
      "to 2 are one record",
      "1: warning: key 'stray\\n0' is not plain digits; it reads as 0"},
     0},
    {"NUL byte",
     fields + std::string("3\t:a\r\n\0"
                          "4\t:b\r\n",
                          13),
     {"10: error: a NUL byte (byte 80) ends the file early: the 6 bytes "
      "after it are ignored"},
     1},
    {"NUL byte as the last byte", fields + std::string("\0", 1), {}, 0},
    {"NUL byte after LF lines in the ignored tail",
     fields + "3\t:a\n4\t:b\n" + std::string("\0", 1) + "5\t:c\r\n",
     {"9: error: the 10 bytes after the last CR LF (from byte 74) are "
      "ignored; their line ends are LF, and the file needs CR LF",
      "11: error: a NUL byte (byte 84) ends the file early: the 6 bytes "
      "after it are ignored"},
     1},
    {"NUL byte with no accepted line",
     "x\r\n" + std::string("\0", 1) + "0\t:a\r\n",
     {"1: error: line dropped: no TAB colon separator in 'x'",
      "2: error: a NUL byte (byte 3) ends the file early: the 6 bytes after "
      "it are ignored",
      no_entries},
     1},
    // Only a regular file tells how much follows.
    {"NUL byte in a stream",
     fields + std::string("\0", 1) + fields,
     {"9: error: a NUL byte (byte 74) ends the file early: what follows it "
      "is ignored"},
     1,
     true},
    {"no separator",
     fields + "3\ta:b\r\n",
     {"9: error: line dropped: no TAB colon separator in '3\\ta:b'"},
     1},
    {"two separators",
     fields + "3\t:a\t:b\r\n",
     {"9: error: line dropped: 2 TAB colon separators, where a record has "
      "one"},
     1},
    {"two separators and stray TABs",
     fields + "3\t:a\tb\t:c\r\n",
     {"9: error: line dropped: 2 TAB colon separators, where a record has "
      "one"},
     1},
    {"key out of range",
     fields + "257\t:x\r\n-1\t:y\r\n4294967296\t:z\r\n",
     {"9: error: line dropped: key '257' reads as 257, outside 0 to 256",
      "10: error: line dropped: key '-1' reads as -1, outside 0 to 256",
      "11: error: line dropped: key '4294967296' reads as 4294967296, "
      "outside 0 to 256"},
     1},
    {"fields missing or empty",
     "1\t:\r\n7\t:2019\r\n8\t:5\r\n9\t:14\r\n10\t:8\r\n11\t:30\r\n",
     {"1: error: BoardID is empty (record 1)",
      "0: error: HWID has no record (key 0)",
      "0: error: MAC has no record (key 2)"},
     1},
    {"date record missing",
     "0\t:HW\r\n1\t:FSN\r\n2\t:00:1B:C5:4A:12:7E\r\n7\t:2019\r\n8\t:5\r\n10\t:"
     "8\r\n"
     "11\t:30\r\n",
     {"0: error: ProductionDate is <INVALID>: no record for the day (key 9)"},
     1},
    // Once for the whole date; per component as soon as one is there.
    {"date records all missing",
     "0\t:HW\r\n1\t:FSN\r\n2\t:00:1B:C5:4A:12:7E\r\n",
     {"0: error: ProductionDate has no record (keys 7 to 11)"},
     1},
    {"only the minute of the date",
     "0\t:HW\r\n1\t:FSN\r\n2\t:00:1B:C5:4A:12:7E\r\n11\t:30\r\n",
     {"0: error: ProductionDate is <INVALID>: no record for the year (key 7)",
      "0: error: ProductionDate is <INVALID>: no record for the month (key 8)",
      "0: error: ProductionDate is <INVALID>: no record for the day (key 9)",
      "0: error: ProductionDate is <INVALID>: no record for the hour (key "
      "10)"},
     1},
    {"date out of range",
     fields + "8\t:13\r\n11\t:-1\r\n",
     {"9: warning: key 8 given again: this line replaces line 5",
      "9: error: ProductionDate is <INVALID>: the month '13' reads as 13, "
      "outside 1 to 12",
      "10: warning: key 11 given again: this line replaces line 8",
      "10: error: ProductionDate is <INVALID>: the minute '-1' reads as -1, "
      "outside 0 to 59"},
     1},
    {"warnings only",
     fields + " 7x\t:2019\r\nabc\t:hw\r\n9\t:5th\r\n",
     {"9: warning: key 7 given again: this line replaces line 4",
      "9: warning: key ' 7x' is not plain digits; it reads as 7",
      "10: warning: key 0 given again: this line replaces line 1",
      "10: warning: key 'abc' is not plain digits; it reads as 0",
      "11: warning: key 9 given again: this line replaces line 6",
      "11: warning: the day '5th' is not a plain number; it reads as 5"},
     0},
    {"empty key and empty date value",
     fields + "\t:x\r\n10\t:\r\n",
     {"9: warning: key 0 given again: this line replaces line 1",
      "9: warning: key '' is not plain digits; it reads as 0",
      "10: warning: key 10 given again: this line replaces line 7",
      "10: warning: the hour '' is not a plain number; it reads as 0"},
     0},
    // The printable range's bounds too: 0x1f and 0x7f escaped, ' ' and '~'
    // not.
    {"quoted bytes are escaped",
     fields + "\x01\x1f ~\xff\r\x7f\\'\r\n",
     {"9: error: line dropped: no TAB colon separator in "
      "'\\x01\\x1f ~\\xff\\r\\x7f\\\\\\''"},
     1},
    {"long quotes are cut",
     fields + std::string(100, 'x') + "\r\n",
     {"9: error: line dropped: no TAB colon separator in '" +
      std::string(40, 'x') + "' (100 bytes in all)"},
     1},
    // All reported, in file order, field findings on their records' lines.
    {"several faults",
     "\r\n0\t:\r\n2\t:M\r\n8\t:13\r\ngarbage\r\n1\t:B\r\n2\t:a\t:b\r\n7\t:2019"
     "\r\n9\t:1\r\n10\t:1\r\n11\t:1\r\n2\t:N\r\ntail",
     {"2: error: HWID is empty (record 0)",
      "4: error: ProductionDate is <INVALID>: the month '13' reads as 13, "
      "outside 1 to 12",
      "5: error: line dropped: no TAB colon separator in 'garbage'",
      "7: error: line dropped: 2 TAB colon separators, where a record has "
      "one",
      "12: warning: key 2 given again: this line replaces line 3",
      "12: warning: MAC 'N' is no address in a common notation "
      "(xx:xx:xx:xx:xx:xx, xx-xx-xx-xx-xx-xx or xxxx.xxxx.xxxx)",
      "13: error: the 4 bytes after the last CR LF (from byte 79) are "
      "ignored"},
     1},
};

// gtest finds this overload through the argument's type and prints the case's name instead of its
// raw bytes.
void PrintTo(const check_case &c, std::ostream *os) {
  *os << c.name;
}

// Fixture that hands one row of check_cases to the TEST_P body through GetParam.
class check : public testing::TestWithParam<check_case> {};

TEST_P(check, gives_its_findings_and_status) {
  const check_case &c = GetParam();
  const checked got = c.stream ? check_stream(c.bytes) : check_bytes(c.bytes);
  // Compares the whole list, so a finding too many, a missing one or a changed order fails as well
  // as a wrong text.
  EXPECT_EQ(got.findings, c.findings);
  EXPECT_EQ(got.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(cases, check, testing::ValuesIn(check_cases),
                         [](const auto &param_info) {
                           // gtest allows only letters, digits and underscores in these names, and
                           // the case names hold spaces and other characters.
                           return test_name(param_info.param.name);
                         });

TEST(check_file, sample_is_sound) {
  // The path is relative, so the test must run from the directory that holds examples.
  check_result *result = check_kelvaron_file("examples/Kelvaron.txt");
  EXPECT_EQ(findings_of(*result), std::vector<std::string>{});
  EXPECT_EQ(check_status(*result), 0);
  free_check_result(result);
}

TEST(check_file, unreadable_or_too_large) {
  temp_dir dir;
  // A directory stands in for a file that cannot be read: reading it fails with EISDIR, whose
  // message ends the finding.
  check_result *result = check_kelvaron_file(dir.path().c_str());
  EXPECT_EQ(findings_of(*result),
            std::vector<std::string>{"0: error: failed to read '" + dir.path() +
                                     "': Is a directory"});
  // Status 2 means that the file could not be read; the file that is too large below gives 1, like
  // other errors.
  EXPECT_EQ(check_status(*result), 2);
  free_check_result(result);

  const std::string big = dir.file("big", fields + std::string(70000, 'x'));
  // Growing the file with truncate gives it 67108865 bytes, one more than the limit, without
  // writing them all.
  ASSERT_EQ(truncate(big.c_str(), 64 * 1024 * 1024 + 1), 0);
  result = check_kelvaron_file(big.c_str());
  EXPECT_EQ(findings_of(*result),
            std::vector<std::string>{"0: error: '" + big +
                                     "' is larger than 64 MiB"});
  EXPECT_EQ(check_status(*result), 1);
  free_check_result(result);
}

// Past the limit the lines' findings are only counted; those about the
// fields and the whole file are still told.
TEST(check_file, findings_past_the_limit_are_counted) {
  // Leaves out the MAC record, so that a finding about a field is due as well. These are 7 lines
  // and 52 bytes.
  std::string bytes =
      "0\t:HW\r\n1\t:FSN\r\n" + fields.substr(fields.find("7\t:"));
  for (int i = 0; i < 10005; ++i)
    bytes += "x\r\n";
  // The length is given because the literal starts with a NUL, which would otherwise make an empty
  // string.
  bytes += std::string("\0xy", 3);
  const checked got = check_bytes(bytes);
  // The 10000 kept line findings, then the NUL byte, the missing MAC and the count of those left
  // out.
  ASSERT_EQ(got.findings.size(), 10003u);
  EXPECT_EQ(got.findings[9999],
            "10007: error: line dropped: no TAB colon separator in 'x'");
  EXPECT_EQ(
      std::vector<std::string>(got.findings.end() - 3, got.findings.end()),
      (std::vector<std::string>{
          "10013: error: a NUL byte (byte 30067) ends the file early: "
          "the 2 bytes after it are ignored",
          "0: error: MAC has no record (key 2)",
          "0: error: 5 further findings are not shown"}));
  EXPECT_EQ(got.status, 1);
}

// A stream has no size to be refused by: it is read until it passes the
// limit, and nothing found in it until then is told, nor counted.
TEST(check_file, stream_over_64_mib_is_only_too_large) {
  const size_t limit = 64 * 1024 * 1024;
  std::string bytes;
  // The loop stops at the first multiple of 3 above the limit, limit + 2 bytes, so the buffer
  // never has to grow.
  bytes.reserve(limit + 3);
  while (bytes.size() <= limit)
    bytes += "x\r\n";
  const checked got = check_stream(bytes);
  // Each line here would give a finding if it were told, so a list of one shows that they were all
  // dropped. The path is that of the pipe, known only from the result.
  EXPECT_EQ(got.findings, std::vector<std::string>{"0: error: '" + got.path +
                                                   "' is larger than 64 MiB"});
  EXPECT_EQ(got.status, 1);
}

// The checker and the loader with the catalogue can never disagree.
TEST(check_file, agrees_with_what_kelvaron_info_shows) {
  // The fixed seed gives the same files on each run, so a failing round can be repeated.
  std::mt19937 random(11);
  temp_dir dir;
  for (int round = 0; round < 3000; ++round) {
    const std::string bytes = random_data_file(random);
    const std::string path = dir.file("random", bytes);
    // Null means that both sides agree; otherwise it is a text that says where they differ.
    const char *disagreement = check_disagreement(path.c_str());
    // The streamed message is evaluated only on failure, when the pointer is not null.
    EXPECT_EQ(disagreement, nullptr)
        << disagreement << " in " << testing::PrintToString(bytes);
  }
}

// Lines need their texts: a result checked without them is refused, with
// the one critical that names the broken contract, and appends nothing,
// rather than lines without their messages.
TEST(check_file, findings_without_texts_are_not_appended) {
  const std::string bytes = "x\r\n0\t:a\r\n";
  check_result *result = check_kelvaron_bytes(bytes, finding_texts::omitted);
  // Makes sure that there is something to append, or an unchanged output below would prove
  // nothing.
  ASSERT_GT(result->findings->len, 0u);
  std::vector<std::string> criticals;
  // The lambda captures nothing, as it must convert to a plain GLogFunc; the vector reaches it
  // through the data pointer instead.
  const GLogFunc old_handler = g_log_set_default_handler(
      [](const gchar *, GLogLevelFlags level, const gchar *message,
         gpointer data) {
        // The level is a set of flags that can hold others beside the critical one, so it is
        // masked and not compared.
        if ((level & G_LOG_LEVEL_CRITICAL) != 0)
          static_cast<std::vector<std::string> *>(data)->push_back(message);
      },
      &criticals);
  // Starts with some text, so that the test can tell an untouched string from one that was
  // cleared.
  GString *out = g_string_new("before\n");
  append_findings(out, "f", *result);
  // Restored before the checks, since a failing ASSERT leaves the test at once and the handler
  // would then keep a pointer to the dead vector.
  g_log_set_default_handler(old_handler, nullptr);
  EXPECT_EQ(std::string(out->str, out->len), "before\n");
  ASSERT_EQ(criticals.size(), 1u);
  // The message must hold the text of the failed condition, so renaming that member or rewording
  // the check breaks this test.
  EXPECT_NE(criticals[0].find("result.texts != nullptr"), std::string::npos)
      << criticals[0];
  g_string_free(out, TRUE);
  free_check_result(result);

  // The same file checked with its texts has its lines.
  result = check_kelvaron_bytes(bytes);
  out = g_string_new(nullptr);
  append_findings(out, "f", *result);
  // Only the start is compared, as findings about the missing fields follow this line.
  EXPECT_TRUE(std::string(out->str).starts_with(
      "f:1: error: line dropped: no TAB colon separator in 'x'\n"))
      << out->str;
  g_string_free(out, TRUE);
  free_check_result(result);
}

// The three record fields with `value` for record `key`, and a sound date
// unless `date` gives one.
std::string
file_with(int key, const std::string &value,
          const std::string &date = "7\t:2019\r\n8\t:5\r\n9\t:14\r\n") {
  // Indexed by key, 0 to 2, so the record for key k is on line k + 1.
  const char *const sound[] = {"HW", "FSN", "00:1B:C5:4A:12:7E"};
  std::string bytes;
  // A key outside 0 to 2, such as -1, replaces nothing and leaves all three records sound.
  for (int k = 0; k < 3; ++k)
    bytes += std::to_string(k) + "\t:" + (k == key ? value : sound[k]) + "\r\n";
  return bytes + date + "10\t:8\r\n11\t:30\r\n";
}

// Each value of the table: one finding of its field, on its line, of its
// severity, in its words; none for a clean one. The checker still agrees
// with the reader on each.
TEST(check, judges_each_value_of_the_fields) {
  for (const value_case &c : value_cases()) {
    // PrintToString escapes unprintable bytes, so a failure shows the value readably.
    const std::string shown = c.field + "=" + testing::PrintToString(c.value);
    const std::string bytes = file_with(c.key, c.value);
    // Keeps the result itself instead of using check_bytes, because the level and the field of a
    // finding are read from it below.
    check_result *result = check_kelvaron_bytes(bytes);
    const std::vector<std::string> found = findings_of(*result);
    if (c.verdict == judged::clean) {
      EXPECT_EQ(found, std::vector<std::string>{}) << shown;
    } else {
      // Has to stop the test here, as the lines below read the first finding.
      ASSERT_EQ(found.size(), 1u) << shown << testing::PrintToString(found);
      const finding &f = g_array_index(result->findings, finding, 0);
      EXPECT_EQ(f.line, static_cast<size_t>(c.key + 1)) << shown;
      EXPECT_EQ(f.level, c.verdict == judged::error ? severity::error
                                                    : severity::warning)
          << shown;
      // The field is an index into field_defs. It is checked for a negative value first, as the
      // cast to size_t would turn one into a huge index.
      ASSERT_GE(f.field, 0) << shown;
      EXPECT_EQ(field_defs[static_cast<size_t>(f.field)].name, c.field)
          << shown;
      // The table gives only some words of the message, so a search is enough.
      EXPECT_NE(found[0].find(c.words), std::string::npos) << found[0];
    }
    // Freed only now, since f refers into the result's array.
    free_check_result(result);
    temp_dir dir;
    // The comparison takes a path, so the bytes that were checked in memory are written to a file
    // for it.
    EXPECT_EQ(check_disagreement(dir.file("Kelvaron.txt", bytes).c_str()),
              nullptr)
        << shown;
  }
}

// A day that never was is an error of the date, on the day's line, as the
// fleet's collector leaves its timestamp out.
TEST(check, judges_whether_the_date_is_a_real_day) {
  for (const day_case &c : day_cases) {
    const std::string date = "7\t:" + std::to_string(c.year) +
                             "\r\n8\t:" + std::to_string(c.month) +
                             "\r\n9\t:" + std::to_string(c.day) + "\r\n";
    // Key -1 keeps the three records sound, so a finding can come only from the date.
    const std::string bytes = file_with(-1, "", date);
    const std::string shown = testing::PrintToString(date);
    const checked got = check_bytes(bytes);
    if (c.real) {
      EXPECT_EQ(got.findings, std::vector<std::string>{}) << shown;
    } else {
      char text[128];
      // Builds the message up to where the length of the month follows. Year 2019, month 2 and day
      // 30 would give '2019-02-30 08:30:00' and "month 2 of 2019 has"; the date is padded with
      // zeros, the month after it is not.
      std::snprintf(text, sizeof text,
                    "6: error: ProductionDate '%04d-%02d-%02d 08:30:00' is no "
                    "real day: month %d of %d has",
                    c.year, c.month, c.day, c.month, c.year);
      ASSERT_EQ(got.findings.size(), 1u) << shown;
      EXPECT_TRUE(got.findings[0].starts_with(text)) << got.findings[0];
    }
    // A day that does not exist is an error and not a warning, so the status is 1.
    EXPECT_EQ(got.status, c.real ? 0 : 1) << shown;
    temp_dir dir;
    // The reader must judge the same bytes alike, whether the day is real or not.
    EXPECT_EQ(check_disagreement(dir.file("Kelvaron.txt", bytes).c_str()),
              nullptr)
        << shown;
  }
}

} // namespace
