// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
// End-to-end tests of kelvaron_set and the seal: --seal, --unseal and
// --reseal, every write keeping a true seal, and the refusal of a false one,
// an undo judged by the previous version's seal.

#include "kelvaron_set_support.h"

#include "edit_check.h"
#include "seal.h"

#include <string>
#include <vector>

namespace {

const std::string file_name = "Kelvaron.txt";

struct sealed_unit {
  temp_dir dir;
  std::string path = dir.file(file_name, sample_bytes);
  std::string previous = dir.path() + "/" + previous_version_name(file_name);
  seal_state state() const { return judge_seal_bytes(slurp(path)); }
  record_map records() const { return read_records_of(slurp(path)); }
  result set(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-H", path});
    return run(args);
  }
};

// The records without the seal's.
record_map unsealed(record_map records) {
  records.erase(SEAL_KEY);
  return records;
}

// Another program's change in place: one value byte.
void damage(const std::string &path) {
  std::string bytes = slurp(path);
  bytes[bytes.find("rev C") + 4] = 'D';
  write_file(path, bytes);
}

const std::string refused_false_seal =
    "refused: the file's seal does not match its records: they changed since "
    "it was sealed. kelvaron_check shows it; -u puts the previous version "
    "back if its seal holds; --reseal seals the records as they are\n";

// Sealed, each kind of write leaves a seal that holds and the records it
// asked for; --unseal takes the seal away, and an unsealed file stays so.
TEST(set_seal, every_write_keeps_the_seal_true) {
  sealed_unit unit;
  record_map want = read_records_of(sample_bytes);
  const struct {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::pair<int, const char *>> changes; // null: removed
  } writes[] = {
      {"--seal", {"--seal"}, {}},
      {"set", {"hwid=A"}, {{0, "A"}}},
      {"remove", {"-r", "20"}, {{20, nullptr}}},
      {"-f", {"-f", "-"}, {{2, "00:11:22:33:44:55"}}},
      {"--repair", {"-R", "3=rev E"}, {{3, "rev E"}}},
      {"--seal again", {"--seal", "1=B"}, {{1, "B"}}},
  };
  temp_dir input;
  const std::string lines = input.file("in", "MAC=00:11:22:33:44:55\n");
  for (const auto &w : writes) {
    SCOPED_TRACE(w.name);
    if (std::string(w.name) == "--repair") {
      // Lines the reader drops or replaces, which the seal does not see.
      write_file(unit.path, "junk\r\n3\t:old\r\n" + slurp(unit.path));
      ASSERT_EQ(unit.state(), seal_state::ok);
    }
    std::vector<std::string> args = w.args;
    if (args[0] == "-f")
      args[1] = lines;
    EXPECT_EQ(unit.set(args), (result{"", "", 0}));
    for (const auto &[key, value] : w.changes) {
      if (value != nullptr)
        want[key] = value;
      else
        want.erase(key);
    }
    EXPECT_EQ(unit.state(), seal_state::ok);
    EXPECT_EQ(unsealed(unit.records()), want);
  }
  EXPECT_EQ(slurp(unit.path).find("junk"), std::string::npos);
  // What changes, the seal with it, is what -v shows.
  const result shown = unit.set({"-v", "hwid=Z"});
  EXPECT_TRUE(shown.out.starts_with("0: 'A' -> 'Z'\n256: 'sha256:"))
      << shown.out;
  EXPECT_EQ(unit.set({"-u"}).status, 0);
  // The undo puts the sealed version before it back.
  const std::string before_last = slurp(unit.previous);
  EXPECT_EQ(unit.set({"-u"}), (result{"", "", 0}));
  EXPECT_EQ(slurp(unit.path), before_last);
  EXPECT_EQ(unit.state(), seal_state::ok);
  EXPECT_EQ(unit.set({"--unseal"}), (result{"", "", 0}));
  EXPECT_EQ(unit.state(), seal_state::none);
  EXPECT_EQ(unit.set({"hwid=C"}), (result{"", "", 0}));
  EXPECT_EQ(unit.state(), seal_state::none);
  EXPECT_EQ(unit.set({"--unseal"}), (result{"", "", 0}));
}

// A change in place by another program between two writes: the second is
// refused, whatever it asks, a dry run too, and nothing is written; an
// undo (the previous version's seal holds), --reseal and --unseal are not.
TEST(set_seal, a_false_seal_is_refused) {
  sealed_unit unit;
  ASSERT_EQ(unit.set({"--seal"}).status, 0);
  ASSERT_EQ(unit.set({"hwid=A"}).status, 0);
  damage(unit.path);
  const std::string damaged = slurp(unit.path);
  const std::string previous = slurp(unit.previous);
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"hwid=B"},
        {"-r", "20"},
        {"-R"},
        {"--seal"},
        {"-n", "hwid=B"},
        {"--crlf"}}) {
    SCOPED_TRACE(args[0]);
    EXPECT_EQ(unit.set(args),
              (result{"", program() + ": " + refused_false_seal, 1}));
    EXPECT_EQ(slurp(unit.path), damaged);
    EXPECT_EQ(slurp(unit.previous), previous);
  }
  EXPECT_EQ(unit.set({"--reseal", "hwid=B"}), (result{"", "", 0}));
  EXPECT_EQ(unit.state(), seal_state::ok);
  EXPECT_EQ(unit.records().at(3), "rev D");
  damage(unit.path);
  EXPECT_EQ(unit.set({"--unseal"}), (result{"", "", 0}));
  EXPECT_EQ(unit.state(), seal_state::none);
}

// An undo is judged by what it puts back: a damaged file goes back to its
// sealed previous version, and a damaged previous version is not put back.
TEST(set_seal, undo_is_judged_by_the_previous_version_seal) {
  sealed_unit unit;
  ASSERT_EQ(unit.set({"--seal"}).status, 0);
  const std::string whole = slurp(unit.path);
  ASSERT_EQ(unit.set({"hwid=A"}).status, 0);
  damage(unit.path);
  EXPECT_EQ(unit.set({"-u"}), (result{"", "", 0}));
  EXPECT_EQ(slurp(unit.path), whole);
  // The damaged one is the previous version now.
  const std::string refused =
      program() +
      ": refused: the previous version's seal does not match its records: "
      "it changed since it was sealed, and putting it back would not give a "
      "whole file. kelvaron_check --previous tells of it\n";
  EXPECT_EQ(unit.set({"-u"}), (result{"", refused, 1}));
  EXPECT_EQ(unit.set({"-n", "-u"}), (result{"", refused, 1}));
  EXPECT_EQ(slurp(unit.path), whole);
}

// --crlf takes in records that the seal does not cover: only with --reseal.
TEST(set_seal, crlf_needs_reseal) {
  sealed_unit unit;
  write_file(unit.path, sample_bytes + "5\t:a\n6\t:b\r\n");
  ASSERT_EQ(unit.set({"--seal"}).status, 0);
  const std::string sealed = slurp(unit.path);
  EXPECT_EQ(
      unit.set({"--crlf"}),
      (result{"",
              program() + ": refused: --crlf on a sealed file takes in records "
                          "that its seal does not cover: give --reseal to seal "
                          "them too\n",
              1}));
  EXPECT_EQ(slurp(unit.path), sealed);
  EXPECT_EQ(unit.set({"--crlf", "--reseal"}), (result{"", "", 0}));
  EXPECT_EQ(unit.records().at(6), "b");
  EXPECT_EQ(unit.state(), seal_state::ok);
}

// The seal's key is written only through the seal's options, which refuse
// a key that holds something else, unless --reseal replaces it.
TEST(set_seal, the_seal_key_is_the_seal_options_own) {
  sealed_unit unit;
  EXPECT_EQ(unit.set({"256=x"}).status, 1);
  EXPECT_EQ(unit.set({"-r", "256"}).status, 1);
  EXPECT_EQ(slurp(unit.path), sample_bytes);
  write_file(unit.path, sample_bytes + "256\t:mine\r\n");
  EXPECT_EQ(
      unit.set({"--seal"}),
      (result{"",
              program() + ": refused: key 256 holds something that is not a "
                          "seal; kelvaron_check shows it, and --reseal puts a "
                          "seal of the records in its place\n",
              1}));
  EXPECT_EQ(unit.set({"hwid=A"}).status, 1);
  EXPECT_EQ(slurp(unit.path), sample_bytes + "256\t:mine\r\n");
  EXPECT_EQ(unit.set({"--reseal"}), (result{"", "", 0}));
  EXPECT_EQ(unit.state(), seal_state::ok);
}

} // namespace

int main(int argc, char **argv) {
  return run_all_tests(argc, argv, "kelvaron_set");
}
