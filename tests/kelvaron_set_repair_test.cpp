// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
// End-to-end tests of kelvaron_set --repair over hostile files: the bytes
// it leaves, the records the reader takes before and after, what
// kelvaron_info and kelvaron_check say of the result, and what -n lists.

#include "kelvaron_set_support.h"

#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

void ignore_line(void *, std::string_view, const line_reading &) {}
void ignore_end(void *, std::string_view, bool) {}

// The records the reader takes from `path`, for all 257 keys.
records load(const std::string &path) {
  const read_observer observer{nullptr, ignore_line, ignore_end};
  entry_table_ptr table(
      parse_kelvaron_file_observed(path.c_str(), observer, nullptr));
  return table ? records_of(*table) : records{};
}

// What kelvaron_info prints of every field, and its status.
result info_of(const std::string &path) {
  std::vector<std::string> words = sibling("kelvaron_info");
  words.insert(words.end(), {"-H", path, "-i", "-o", "keyvalue", "hwid",
                             "boardid", "mac", "productiondate"});
  return run_command(words);
}

// What kelvaron_check prints of `path`, line by line.
std::vector<std::string> check_lines(const std::string &path) {
  std::vector<std::string> words = sibling("kelvaron_check");
  words.insert(words.end(), {"-H", path});
  std::istringstream lines(run_command(words).out);
  std::vector<std::string> found;
  for (std::string line; std::getline(lines, line);)
    found.push_back(line);
  return found;
}

// kelvaron_check's findings about lines: those that name a line, and the
// file-wide one about its line ends.
std::vector<std::string> line_findings(const std::string &path) {
  std::vector<std::string> found;
  for (const std::string &line : check_lines(path)) {
    const bool names_a_line = line.size() > path.size() + 1 &&
                              line.starts_with(path + ":") &&
                              g_ascii_isdigit(line[path.size() + 1]);
    // A field's value is no line's concern.
    const bool of_a_field = std::regex_search(
        line,
        std::regex(": (warning|error): (HWID|BoardID|MAC|ProductionDate) "));
    if ((names_a_line && !of_a_field) || line.find("line ends") != line.npos)
      found.push_back(line);
  }
  return found;
}

// One of every line the checker reports, between the sample's records.
const std::string hostile = "0\t:first\r\n"          // replaced by line 12
                            "1\t:FSN19051400372\r\n" //
                            "no separator\r\n"       // dropped
                            "3\t:a\t:b\r\n"          // two separators: dropped
                            "257\t:out of range\r\n" // dropped
                            "-1\t:negative\r\n"      // dropped
                            " 7\t:2019\r\n"          // key not plain digits
                            "\r\n"                   // empty
                            "8\t:5\r\n"              //
                            "9\t:14\r\n"             //
                            "joined\nline\r\n" // LF inside: one dropped line
                            "0010\t:8\r\n"     // plain digits, written as 10
                            "0\t:KV-HW-2041-A3\r\n" // the HWID the reader takes
                            "11\t:30\r\n"           //
                            "20\t:two\nlines\r\n" // LF in a value, which stays
                            "2\t:00:1B:C5:4A:12:7E\r\n"           //
                            "tail without CR LF\0after the NUL"s; // ignored

const std::string hostile_repaired = "1\t:FSN19051400372\r\n"
                                     "7\t:2019\r\n"
                                     "8\t:5\r\n"
                                     "9\t:14\r\n"
                                     "10\t:8\r\n"
                                     "0\t:KV-HW-2041-A3\r\n"
                                     "11\t:30\r\n"
                                     "20\t:two\nlines\r\n"
                                     "2\t:00:1B:C5:4A:12:7E\r\n";

const std::string lf_sample =
    "0\t:KV\n1\t:B\n2\t:00:1B:C5:4A:12:7E\n7\t:2019\n8\t:5\n"
    "9\t:14\n10\t:8\n11\t:30\n0\t:KV2\n";
const std::string lf_repaired =
    "1\t:B\r\n2\t:00:1B:C5:4A:12:7E\r\n7\t:2019\r\n8\t:5\r\n"
    "9\t:14\r\n10\t:8\r\n11\t:30\r\n0\t:KV2\r\n";
const records lf_records = {{0, "KV2"},  {1, "B"},  {2, "00:1B:C5:4A:12:7E"},
                            {7, "2019"}, {8, "5"},  {9, "14"},
                            {10, "8"},   {11, "30"}};

TEST(repair, hostile_files) {
  const struct {
    std::string name;
    std::string bytes;
    std::vector<std::string> args;
    std::string after;
    records taken; // with --crlf: what the reader takes after
  } cases[] = {
      {"every kind of line", hostile, {"-R"}, hostile_repaired, {}},
      {"the long option", hostile, {"--repair"}, hostile_repaired, {}},
      {"duplicates",
       "3\t:a\r\n3\t:b\r\n4\t:c\r\n3\t:d\r\n4\t:e\r\n",
       {"-R"},
       "3\t:d\r\n4\t:e\r\n",
       {}},
      {"a tail", sample_bytes + "8 trailing", {"-R"}, sample_bytes, {}},
      {"a NUL with bytes after",
       "0\t:a\r\n1\t:b\0\r\n2\t:hidden\r\n"s,
       {"-R"},
       "0\t:a\r\n",
       {}},
      {"a NUL right after a record", "0\t:a\r\n\0"s, {"-R"}, "0\t:a\r\n", {}},
      {"LF line ends, --crlf", lf_sample, {"--crlf"}, lf_repaired, lf_records},
      {"CR line ends, --crlf",
       "0\t:a\r1\t:b\r",
       {"-R", "--crlf"},
       "0\t:a\r\n1\t:b\r\n",
       {{0, "a"}, {1, "b"}}},
      {"mixed line ends, --crlf",
       "0\t:a\r\n1\t:b\n2\t:00:1B:C5:4A:12:7E\r3\t:d\r\r\ntail\0\n4\t:e\n"s,
       {"--crlf"},
       "0\t:a\r\n1\t:b\r\n2\t:00:1B:C5:4A:12:7E\r\n3\t:d\r\n",
       {{0, "a"}, {1, "b"}, {2, "00:1B:C5:4A:12:7E"}, {3, "d"}}},
      {"a clean file", sample_bytes, {"-R"}, sample_bytes, {}},
  };
  for (const auto &c : cases) {
    temp_dir dir;
    const std::string path = dir.file("Kelvaron.txt", c.bytes);
    const records before = load(path);
    const result info_before = info_of(path);
    struct stat old_info;
    ASSERT_EQ(stat(path.c_str(), &old_info), 0);
    std::vector<std::string> args = {"-H", path};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(run(args), (result{"", "", 0})) << c.name;
    EXPECT_EQ(slurp(path), c.after) << c.name;
    const bool crlf = !c.taken.empty();
    EXPECT_EQ(load(path), crlf ? c.taken : before) << c.name;
    if (!crlf) {
      EXPECT_EQ(info_of(path), info_before) << c.name;
    }
    // Only a value's own LF is still reported.
    const std::vector<std::string> expected_findings =
        c.bytes == hostile
            ? std::vector<std::string>{path +
                                       ":8: warning: the value holds an LF, "
                                       "which does not end a line: lines 8 "
                                       "to 9 are one record"}
            : std::vector<std::string>{};
    EXPECT_EQ(line_findings(path), expected_findings) << c.name;
    // A file that needs no repair is not written.
    struct stat new_info;
    ASSERT_EQ(stat(path.c_str(), &new_info), 0);
    EXPECT_EQ(new_info.st_ino == old_info.st_ino, c.after == c.bytes) << c.name;
  }
}

// A file of which the reader takes no line is not emptied by a repair, nor
// written behind records by a plain write: refused, with what helps, and
// nothing written; --crlf then repairs one of LF or CR line ends.
TEST(repair, nothing_readable_is_refused) {
  const std::string refused = "': kelvaron_info takes no line of its ";
  const struct {
    std::string name;
    std::string bytes;
    std::vector<std::string> args;
    std::string why; // after the size
  } cases[] = {
      {"LF line ends",
       lf_sample,
       {"-R"},
       " bytes, and the write would leave none of them readable; its line "
       "ends are LF alone, which --crlf reads as line ends"},
      {"LF line ends, a write",
       lf_sample,
       {"hwid=NEW"},
       " bytes, and the write would leave none of them readable; its line "
       "ends are LF alone, which --crlf reads as line ends"},
      {"CR line ends",
       "0\t:a\r1\t:b\r",
       {"-R"},
       " bytes, and the write would leave none of them readable; its line "
       "ends are CR alone, which --crlf reads as line ends"},
      {"CR line ends, a dry run",
       "0\t:a\r1\t:b\r",
       {"-n", "-R"},
       " bytes, and the write would leave none of them readable; its line "
       "ends are CR alone, which --crlf reads as line ends"},
      {"no accepted line",
       "junk\r\n",
       {"-R"},
       " bytes, and the write would leave none of them readable; "
       "kelvaron_check tells what it holds"},
      {"no accepted line, --crlf",
       "junk\n",
       {"--crlf", "hwid=NEW"},
       " bytes, and the write would leave none of them readable; "
       "kelvaron_check tells what it holds"},
  };
  for (const auto &c : cases) {
    temp_dir dir;
    const std::string path = dir.file("Kelvaron.txt", c.bytes);
    std::vector<std::string> args = {"-H", path};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(run(args),
              (result{"",
                      program() + ": refused '" + path + refused +
                          std::to_string(c.bytes.size()) + c.why + "\n",
                      1}))
        << c.name;
    EXPECT_EQ(slurp(path), c.bytes) << c.name;
    EXPECT_EQ(leftovers_beside(dir.path(), "Kelvaron.txt"),
              std::vector<std::string>{})
        << c.name;
  }
  // An empty file is no loss: a write fills it.
  temp_dir dir;
  const std::string path = dir.file("Kelvaron.txt", "");
  EXPECT_EQ(run({"-H", path, "hwid=NEW"}), (result{"", "", 0}));
  EXPECT_EQ(slurp(path), "0\t:NEW\r\n");
}

// -n -R and -R -v show each dropped line's bytes, and those of an ignored
// tail, whole and escaped, after the checker's line for it.
TEST(repair, dropped_bytes_are_shown) {
  temp_dir dir;
  const std::string long_line(60, 'x');
  const std::string bytes =
      "0\t:KV\r\n" + long_line + "\r\nMAC=00:1B\r\n3\t:a\t:b\r\ntail\n\x01";
  const std::string path = dir.file("Kelvaron.txt", bytes);
  const std::string out =
      path + ":2: error: line dropped: no TAB colon separator in '" +
      long_line.substr(0, 40) + "' (60 bytes in all)\n" + path +
      ":2: note: its bytes: '" + long_line + "'\n" + path +
      ":3: error: line dropped: no TAB colon separator in 'MAC=00:1B'\n" +
      path + ":3: note: its bytes: 'MAC=00:1B'\n" + path +
      ":4: error: line dropped: 2 TAB colon separators, where a record has "
      "one\n" +
      path + ":4: note: its bytes: '3\\t:a\\t:b'\n" + path +
      ":5: error: the 6 bytes after the last CR LF (from byte 89) are "
      "ignored; their line ends are LF, and the file needs CR LF\n" +
      path + ":5: note: its bytes: 'tail\\n\\x01'\n";
  EXPECT_EQ(run({"-n", "-R", "-H", path}), (result{out, "", 0}));
  EXPECT_EQ(slurp(path), bytes);
  EXPECT_EQ(run({"-R", "-v", "-H", path}), (result{out, "", 0}));
  EXPECT_EQ(slurp(path), "0\t:KV\r\n");
}

// With operands, in one write: the repaired records, then the changes.
TEST(repair, with_operands) {
  temp_dir dir;
  const std::string path = dir.file("Kelvaron.txt", hostile);
  EXPECT_EQ(run({"-H", path, "-R", "hwid=NEW", "-r", "20", "99=x"}),
            (result{"", "", 0}));
  EXPECT_EQ(slurp(path), "1\t:FSN19051400372\r\n"
                         "7\t:2019\r\n"
                         "8\t:5\r\n"
                         "9\t:14\r\n"
                         "10\t:8\r\n"
                         "0\t:NEW\r\n"
                         "11\t:30\r\n"
                         "2\t:00:1B:C5:4A:12:7E\r\n"
                         "99\t:x\r\n");
}

// -n lists what would go, in the checker's words, then the changes; the
// records that --crlf brings in are changes.
TEST(repair, dry_run_lists_what_would_go) {
  temp_dir dir;
  const std::string path = dir.file("Kelvaron.txt", hostile);
  const std::string p = path + ":";
  const std::vector<std::string> goes = {
      p + "3: error: line dropped: no TAB colon separator in 'no separator'",
      p + "4: error: line dropped: 2 TAB colon separators, where a record "
          "has one",
      p + "5: error: line dropped: key '257' reads as 257, outside 0 to 256",
      p + "6: error: line dropped: key '-1' reads as -1, outside 0 to 256",
      p + "7: warning: key ' 7' is not plain digits; it reads as 7",
      p + "11: error: LF without CR does not end a line, so lines 11 to 12 "
          "are one; the file needs CR LF",
      p + "11: error: line dropped: no TAB colon separator in "
          "'joined\\nline'",
      p + "14: warning: key 0 given again: this line replaces line 1",
      p + "19: error: the 18 bytes after the last CR LF (from byte 195) are "
          "ignored",
      p + "19: error: a NUL byte (byte 213) ends the file early: the 13 bytes "
          "after it are ignored",
  };
  // Each dropped line's bytes, and the tail's, follow the checker's line.
  const std::map<std::string, std::string> notes = {
      {"3", "no separator"},        {"4", "3\\t:a\\t:b"},
      {"5", "257\\t:out of range"}, {"6", "-1\\t:negative"},
      {"11", "joined\\nline"},      {"19", "tail without CR LF"},
  };
  std::string listed;
  for (const std::string &line : goes) {
    listed += line + "\n";
    const std::string number =
        line.substr(p.size(), line.find(':', p.size()) - p.size());
    if (line.find("line dropped") != std::string::npos ||
        line.find("after the last CR LF") != std::string::npos)
      listed += p + number + ": note: its bytes: '" + notes.at(number) + "'\n";
  }
  EXPECT_EQ(run({"-n", "-R", "-H", path, "hwid=NEW"}),
            (result{listed + "0: 'KV-HW-2041-A3' -> 'NEW'\n", "", 0}));
  EXPECT_EQ(slurp(path), hostile);
  // Each, byte for byte, a line of kelvaron_check's; the rest are about
  // fields, and the LF that a value keeps.
  const std::vector<std::string> checked = check_lines(path);
  for (const std::string &line : goes)
    EXPECT_NE(std::find(checked.begin(), checked.end(), line), checked.end())
        << line;

  const std::string lf_path = dir.file("lf.txt", "0\t:a\n1\t:b\n");
  // Nothing the reader takes: refused (nothing_readable_is_refused).
  EXPECT_EQ(run({"-n", "-R", "-H", lf_path}).status, 1);
  EXPECT_EQ(run({"-n", "--crlf", "-H", lf_path}),
            (result{"0: (none) -> 'a'\n1: (none) -> 'b'\n", "", 0}));
  EXPECT_EQ(slurp(lf_path), "0\t:a\n1\t:b\n");
}

// -v after a repair prints what -n -R printed before it, once the write is
// in place; a repair's failures have the statuses of any write's.
TEST(repair, verbose_and_exit_statuses) {
  temp_dir dir;
  const std::string path = dir.file("Kelvaron.txt", sample_bytes + "junk\r\n");
  const std::string listed =
      path + ":11: error: line dropped: no TAB colon separator in 'junk'\n" +
      path + ":11: note: its bytes: 'junk'\n0: 'KV-HW-2041-A3' -> 'NEW'\n";
  EXPECT_EQ(run({"-n", "-R", "-H", path, "hwid=NEW"}), (result{listed, "", 0}));
  const int held = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  EXPECT_EQ(run({"-w", "0", "-R", "-H", path}).status, 3);
  close(held);
  EXPECT_EQ(slurp(path), sample_bytes + "junk\r\n");
  EXPECT_EQ(run({"-v", "-R", "-H", path, "hwid=NEW"}), (result{listed, "", 0}));
  EXPECT_EQ(run({"-n", "-R", "-H", path}), (result{"", "", 0}));
  if (can_trace()) {
    write_file(path, sample_bytes + "junk\r\n");
    const result r = run_command({"strace", "-o", "/dev/null", "-e",
                                  std::string("inject=") + last_flush_fails,
                                  program(), "-R", "-H", path});
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_EQ(slurp(path), sample_bytes);
  }
}

// Without --crlf, lone line ends are never taken as lines.
TEST(repair, crlf_only_when_asked) {
  temp_dir dir;
  const std::string path = dir.file("Kelvaron.txt", sample_bytes + "3\t:x\n");
  EXPECT_EQ(run({"-H", path, "hwid=NEW"}), (result{"", "", 0}));
  EXPECT_EQ(load(path)[3], "rev C");
  EXPECT_EQ(run({"-H", path, "-R"}), (result{"", "", 0}));
  EXPECT_EQ(load(path)[3], "rev C");
}

} // namespace

int main(int argc, char **argv) {
  return run_all_tests(argc, argv, "kelvaron_set");
}
