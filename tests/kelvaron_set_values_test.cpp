// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
// End-to-end tests of the writer's obedience to the checker's value rules:
// each value of the table as an operand and through -f, with and without
// --strict, and the date judged after every change.

#include "kelvaron_set_support.h"
#include "value_cases.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

// The sample with record `key` holding `value`.
std::string sample_with(int key, const std::string &value) {
  std::string bytes = sample_bytes;
  const std::string head = std::to_string(key) + "\t:";
  const size_t at = bytes.find(head);
  const size_t end = bytes.find("\r\n", at);
  return bytes.replace(at + head.size(), end - at - head.size(), value);
}

// How one run of the table went: written, warned or refused, as asked.
void expect_outcome(const value_case &c, bool strict, bool from_file) {
  temp_dir dir;
  const std::string path = dir.file("Kelvaron.txt", sample_bytes);
  const std::string operand = c.field + "=" + c.value;
  std::vector<std::string> args = {"-H", path};
  if (strict)
    args.push_back("--strict");
  if (from_file)
    args.insert(args.end(), {"-f", dir.file("input", operand + "\n")});
  else
    args.push_back(operand);
  const std::string shown = testing::PrintToString(args);
  const result r = run(args);
  const bool refused =
      c.verdict == judged::error || (strict && c.verdict == judged::warning);
  EXPECT_EQ(r.status, refused ? 1 : 0) << shown << r.err;
  EXPECT_EQ(r.out, "") << shown;
  EXPECT_EQ(slurp(path), refused ? sample_bytes : sample_with(c.key, c.value))
      << shown;
  if (c.verdict == judged::clean) {
    EXPECT_EQ(r.err, "") << shown;
    return;
  }
  // One line, in the checker's words.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
  std::string start = program() + ": ";
  if (c.verdict == judged::warning)
    start += strict ? "refused '" + path + "' (--strict): "
                    : "warning: '" + path + "': ";
  else if (from_file)
    start += "'" + dir.path() + "/input':1: refused ";
  else
    start += "refused ";
  EXPECT_TRUE(r.err.starts_with(start)) << r.err << "\nnot from " << start;
}

TEST(set_values, each_value_written_warned_or_refused) {
  for (const value_case &c : value_cases()) {
    for (const bool strict : {false, true}) {
      for (const bool from_file : {false, true})
        expect_outcome(c, strict, from_file);
    }
  }
}

// Only the fields a change touches are judged, as the operands always
// were: a unit with a bad value elsewhere can still be written, and a
// technician is not told of what the run did not write.
TEST(set_values, untouched_fields_are_not_judged) {
  temp_dir dir;
  const std::string before =
      sample_with(2, "garbage").replace(3, 0, "\xef\xbb\xbf");
  const std::string path = dir.file("Kelvaron.txt", before);
  EXPECT_EQ(run({"-H", path, "boardid=NEW"}), (result{"", "", 0}));
  std::string after = before;
  after.replace(after.find("FSN19051400372"), 14, "NEW");
  EXPECT_EQ(slurp(path), after);
}

// The date is judged as the file holds it after all the changes: a day
// that each record allows alone but not together is refused, whichever
// record makes it, and nothing is written.
TEST(set_values, date_judged_after_every_change) {
  const std::string may_31 = sample_with(9, "31");
  const struct {
    std::string before;
    std::vector<std::string> args;
    bool refused;
  } cases[] = {
      {sample_bytes, {"9=31"}, false},
      {may_31, {"8=2"}, true},
      {may_31, {"8=4"}, true},
      {may_31, {"8=4", "9=30"}, false},
      {sample_bytes, {"8=2", "9=29"}, true},
      {sample_bytes, {"7=2020", "8=2", "9=29"}, false},
      {sample_with(8, "2"), {"9=30"}, true},
      {sample_bytes, {"F", "8=2\n9=30\n"}, true},
      {sample_bytes, {"productiondate=2019-02-29 10:00"}, true},
      {sample_bytes, {"productiondate=2020-02-29 10:00"}, false},
  };
  for (const auto &c : cases) {
    temp_dir dir;
    const std::string path = dir.file("Kelvaron.txt", c.before);
    std::vector<std::string> args = {"-H", path};
    if (c.args[0] == "F")
      args.insert(args.end(), {"-f", dir.file("input", c.args[1])});
    else
      args.insert(args.end(), c.args.begin(), c.args.end());
    const std::string shown = testing::PrintToString(c.args);
    for (const bool dry_run : {true, false}) {
      std::vector<std::string> run_args = args;
      if (dry_run)
        run_args.insert(run_args.begin(), "-n");
      const result r = run(run_args);
      EXPECT_EQ(r.status, c.refused ? 1 : 0) << shown << r.err;
      if (c.refused) {
        EXPECT_TRUE(r.err.find("never was") != std::string::npos ||
                    r.err.find("is no real day: month ") != std::string::npos)
            << r.err;
        EXPECT_EQ(slurp(path), c.before) << shown;
      }
    }
  }
}

// --strict refuses a result in which a field is missing or invalid, even
// one the run does not touch; without it the run writes.
TEST(set_values, strict_refuses_missing_fields) {
  temp_dir dir;
  const std::string before = "0\t:KV-1\r\n8\t:13\r\n";
  const std::string path = dir.file("Kelvaron.txt", before);
  const result r = run({"-H", path, "--strict", "hwid=KV-2"});
  EXPECT_EQ(r, (result{"",
                       program() + ": refused '" + path +
                           "' (--strict): ProductionDate is <INVALID>: the "
                           "month '13' reads as 13, outside 1 to 12\n" +
                           program() + ": refused '" + path +
                           "' (--strict): BoardID has no record (key 1)\n" +
                           program() + ": refused '" + path +
                           "' (--strict): MAC has no record (key 2)\n" +
                           program() + ": refused '" + path +
                           "' (--strict): ProductionDate is <INVALID>: no "
                           "record for the year (key 7)\n" +
                           program() + ": refused '" + path +
                           "' (--strict): ProductionDate is <INVALID>: no "
                           "record for the day (key 9)\n" +
                           program() + ": refused '" + path +
                           "' (--strict): ProductionDate is <INVALID>: no "
                           "record for the hour (key 10)\n" +
                           program() + ": refused '" + path +
                           "' (--strict): ProductionDate is <INVALID>: no "
                           "record for the minute (key 11)\n",
                       1}));
  EXPECT_EQ(slurp(path), before);
  EXPECT_EQ(run({"-H", path, "hwid=KV-2"}), (result{"", "", 0}));
  EXPECT_EQ(slurp(path), "0\t:KV-2\r\n8\t:13\r\n");
  // The sample has every field: --strict writes it.
  const std::string sample = dir.file("sample", sample_bytes);
  EXPECT_EQ(run({"-H", sample, "--strict", "hwid=NEW"}), (result{"", "", 0}));
  EXPECT_EQ(slurp(sample), new_sample);
}

} // namespace

int main(int argc, char **argv) {
  return run_all_tests(argc, argv, "kelvaron_set");
}
