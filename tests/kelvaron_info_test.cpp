// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
// End-to-end tests: run the built program and compare its standard output,
// standard error and exit status byte for byte.

#include "run_program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// What help and usage errors leave on standard output: the bare names with no newline at the end.
// The rest of the usage text goes to standard error, so a script can capture the list alone.
const std::string field_list = "HWID, BoardID, MAC, ProductionDate";

// Builds the whole standard error text for both help and usage errors. An empty message drops the
// "Error: " line, which is how help looks. The text stops after "Valid fields:" and a blank indent
// because the names themselves go to standard output, as field_list. A changed option or format in
// the tool needs the same change here, since the comparison is exact.
std::string usage(const std::string &message,
                  const std::string &prog_name = program()) {
  return "Kelvaron Information Utility v0.1\n" +
         (message.empty() ? "" : "Error: " + message + "\n") +
         "\nUsage: " + prog_name +
         " [options] <field1> [... <field_n>]\n\n"
         "Options:\n"
         "  --output-fmt     -o <arg>   Output format (Default: standard)\n"
         "  --ignore-inv     -i         Quietly ignore invalid fields\n"
         "  --kelvaron-file  -H <arg>   Alt. location to Kelvaron file\n"
         "  --help           -h         Display this message\n"
         "\n"
         "Output formats:\n"
         "  raw       ... Raw value only, delimited by ' '\n"
         "  keyvalue  ... KEY=VALUE, one per line. Useful in scripts\n"
         "  standard  ... Formatted key: value, one per line\n"
         "  full      ... Formatted with description\n"
         "\n"
         "Valid fields:\n  \n\n";
}

// The members of result are filled in the order standard output, standard error, exit status. A
// usage error is thus field_list on the first, the usage text on the second, and 1.
result usage_error(const std::string &message) {
  return {field_list, usage(message), 1};
}

// A relative path, so the tests must start in the directory that holds examples/. The constants
// below repeat values from this file and must change with it.
const std::string sample = "examples/Kelvaron.txt";
const std::string hwid = "KV-HW-2041-A3";
const std::string mac = "00:1B:C5:4A:12:7E";
// The standard format sets the name right-aligned in 15 columns and pads the value to 20: "HWID"
// gets 11 spaces before it, and the 13 characters of hwid get 7 after it.
const std::string standard_hwid = "           HWID: " + hwid + "       \n";
// This message is expected on standard output, with status 1, while the other load failures below
// are expected on standard error.
const std::string not_found = "No data available (file not found)\n";

struct case_row {
  std::vector<std::string> args;
  result expected;
};

// Runs the rows in order. EXPECT_EQ lets the later rows run after a mismatch, and the printed
// arguments tell which row failed.
void check(const std::vector<case_row> &rows) {
  for (const case_row &row : rows)
    EXPECT_EQ(run(row.args), row.expected) << testing::PrintToString(row.args);
}

TEST(usage, help_and_command_line_errors) {
  // With a path that does not exist, a run that loaded the file before finishing its options would
  // print not_found instead of the usage text.
  const std::string absent = "/nonexistent/Kelvaron.txt";
  // Options take effect in the order given: "-h -o bad" is help with status 0, while "-o bad -h"
  // fails on the format before it reaches -h. "--he" is accepted as an unambiguous prefix, "-ih"
  // as two short options in one word, and after "--" the word "-i" is a field name.
  check({
      {{"--help"}, {field_list, usage(""), 0}},
      {{"-h"}, {field_list, usage(""), 0}},
      {{"--he"}, {field_list, usage(""), 0}},
      {{"-ih"}, {field_list, usage(""), 0}},
      // Help ends the run before the file is read.
      {{"-H", absent, "hwid", "--help", "nosuch"}, {field_list, usage(""), 0}},
      {{"-h", "-o", "bad"}, {field_list, usage(""), 0}},
      {{"-o", "bad", "-h"}, usage_error("Invalid output format")},
      {{"--output-fmt=json"}, usage_error("Invalid output format")},
      {{"-H", sample, "hwid", "nosuch"},
       usage_error("Invalid field specified")},
      {{"-H", sample, "--", "-i"}, usage_error("Invalid field specified")},
  });
}

TEST(usage, no_arguments) {
  // The message depends on the command line being empty, not on fields being absent: options
  // without a field, such as "-H" with the sample and "-i", succeed with no output in
  // strict_and_ignore_invalid.
  EXPECT_EQ(run({}), usage_error("Too few arguments!"));
}

TEST(usage, empty_argv_names_the_program_itself) {
  if (!native())
    GTEST_SKIP() << "an emulator or valgrind cannot start a program with no "
                    "argv[0]";
  // Without argv[0] there is no name to echo, so the usage line must fall back to the fixed
  // "kelvaron_info" rather than whatever program() returns.
  EXPECT_EQ(
      run({}, {.empty_argv = true}),
      (result{field_list, usage("Too few arguments!", "kelvaron_info"), 1}));
}

TEST(usage, option_parser_diagnostic_comes_first) {
  // One line for each way the option parser itself can object: an unknown long option, an unknown
  // short one, a missing argument in short and in long form, and a value given to an option that
  // takes none.
  for (const std::vector<std::string> &args :
       std::vector<std::vector<std::string>>{{"--foo"},
                                             {"-x"},
                                             {"-o"},
                                             {"hwid", "--kelvaron-file"},
                                             {"--help=yes"}}) {
    // The parser's own wording comes from the C library and can differ between libraries, so the
    // checks below fix its place and shape and compare only the tool's own text exactly.
    result r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, field_list);
    const std::string tail = usage("Unsupported option");
    // Fatal and strictly greater on purpose: with a shorter text the subtraction below would wrap
    // around, and with an equal one there would be no diagnostic left to examine.
    ASSERT_GT(r.err.size(), tail.size()) << r.err;
    std::string diagnostic = r.err.substr(0, r.err.size() - tail.size());
    EXPECT_EQ(r.err.substr(diagnostic.size()), tail);
    // A reverse search starting at position 0 can match only there, so this is a prefix test.
    EXPECT_EQ(diagnostic.rfind(program() + ": ", 0), 0u) << diagnostic;
    // The first newline must be the last character, which makes the diagnostic exactly one
    // complete line.
    EXPECT_EQ(diagnostic.find('\n'), diagnostic.size() - 1) << diagnostic;
  }
}

TEST(fields, each_format_and_option_form) {
  // Raw values are neither padded nor followed by a newline; a single space stands between them.
  const std::string raw_all =
      hwid + " FSN19051400372 " + mac + " 2019-05-14 08:30:00";
  // Format and field names match in any case, and "--output" works as a prefix of "--output-fmt".
  // When -o or -H is repeated the last one wins, so "/nonexistent" followed by the sample loads
  // the sample. Fields print in command-line order, and one named twice prints twice.
  check({
      {{"-H", sample, "-o", "raw", "hwid", "boardid", "mac", "productiondate"},
       {raw_all, "", 0}},
      {{"-H", sample, "-o", "RAW", "hwid", "mac"}, {hwid + " " + mac, "", 0}},
      {{"-H", sample, "-oraw", "hwid"}, {hwid, "", 0}},
      {{"-H", sample, "--output", "raw", "hwid"}, {hwid, "", 0}},
      {{"-H", sample, "-o", "full", "-o", "raw", "hwid"}, {hwid, "", 0}},
      {{"HWID", "-o", "raw", "-H", sample, "MAC"}, {hwid + " " + mac, "", 0}},
      {{"-H", sample, "-o", "keyvalue", "productiondate", "hwid"},
       {"ProductionDate=2019-05-14 08:30:00\nHWID=" + hwid + "\n", "", 0}},
      {{"--kelvaron-file=" + sample, "hwid"}, {standard_hwid, "", 0}},
      {{"-H", sample, "--output-fmt=Full", "Mac"},
       {"            MAC: " + mac + "    (Ulvo MAC / SERNO)\n", "", 0}},
      {{"-H", "/nonexistent", "-H", sample, "hwid"}, {standard_hwid, "", 0}},
      {{"-H", sample, "-o", "raw", "hwid", "hwid"}, {hwid + " " + hwid, "", 0}},
  });
}

// The command lines read without getopt_long (short options, each a word
// of its own, before the fields) against the same lines in long options,
// which getopt_long reads; under POSIXLY_CORRECT too, which changes nothing
// on such a line.
TEST(fields, plain_command_lines_read_as_getopt_long_reads_them) {
  // Pairs of the short form and its long equivalent. No result is written down, so errors are
  // covered as well: in "-o -H" the format option takes "-H" as its argument, and both forms must
  // then fail alike.
  const std::vector<
      std::pair<std::vector<std::string>, std::vector<std::string>>>
      lines = {
          {{"-H", sample, "-o", "full", "hwid", "boardid", "mac",
            "productiondate"},
           {"--kelvaron-file", sample, "--output-fmt", "full", "hwid",
            "boardid", "mac", "productiondate"}},
          {{"-i", "-H", sample, "nosuch", "mac"},
           {"--ignore-inv", "--kelvaron-file", sample, "nosuch", "mac"}},
          {{"-H", "/nonexistent", "-o", "raw", "-H", sample, "-o", "keyvalue",
            "hwid", ""},
           {"--kelvaron-file=/nonexistent", "--output-fmt=raw",
            "--kelvaron-file=" + sample, "--output-fmt=keyvalue", "hwid", ""}},
          {{"-o", "-H", sample, "hwid"},
           {"--output-fmt", "-H", sample, "hwid"}},
          {{"-H", sample, "-o", "Full"},
           {"--kelvaron-file", sample, "--output-fmt", "Full"}},
          {{"-H", sample, "-i", "-o", "raw", "mac", "HWID", "mac"},
           {"--kelvaron-file", sample, "--ignore-inv", "--output-fmt", "raw",
            "mac", "HWID", "mac"}},
          {{"-H", sample, "nosuch"}, {"--kelvaron-file", sample, "nosuch"}},
          {{"-H", "/nonexistent", "hwid"},
           {"--kelvaron-file", "/nonexistent", "hwid"}},
      };
  for (const auto &[plain, long_form] : lines) {
    // The long form's result is the reference for both runs of the short form, the plain one and
    // the one under POSIXLY_CORRECT.
    const result expected = run(long_form);
    EXPECT_EQ(run(plain), expected) << testing::PrintToString(plain);
    // The variable is set through env, so it reaches the child alone and the test process keeps
    // its own environment.
    std::vector<std::string> posix = {"env", "POSIXLY_CORRECT=1"};
    for (const std::string &word : program_with(plain))
      posix.push_back(word);
    EXPECT_EQ(run_command(posix), expected) << testing::PrintToString(plain);
  }
  // A field before an option leaves the line to getopt_long, which moves
  // the option ahead of it, or stops at the field under POSIXLY_CORRECT.
  const std::vector<std::string> permuted = {"-H", sample, "hwid", "-o", "raw"};
  EXPECT_EQ(run(permuted), (result{hwid, "", 0}));
  std::vector<std::string> posix = {"env", "POSIXLY_CORRECT=1"};
  for (const std::string &word : program_with(permuted))
    posix.push_back(word);
  // Here "-o" and "raw" are read as two more fields, and "-o" names none, so without -i the run is
  // refused.
  EXPECT_EQ(run_command(posix), usage_error("Invalid field specified"));
}

TEST(fields, strict_and_ignore_invalid) {
  // With -i an unknown field is skipped without a trace, and a run left with no fields still
  // succeeds with empty output. "HWI" is skipped too: field names, unlike long options, may not be
  // shortened.
  check({
      {{"-H", sample, "-i", "nosuch", "hwid", "HWI"}, {standard_hwid, "", 0}},
      {{"-H", sample, "-i", "nosuch", "other"}, {"", "", 0}},
      {{"-H", sample, "-i", "--", "-h"}, {"", "", 0}},
      {{"-H", sample, "-i"}, {"", "", 0}},
      {{"-H", sample, "-o", "raw"}, {"", "", 0}},
  });
}

TEST(load, failures_are_reported_after_options) {
  temp_dir dir;
  const std::string empty = dir.file("empty", "");
  // Records end in CR LF. A lone LF ends none, so this file holds no entry at all.
  const std::string lf_only = dir.file("lf", "0\t:a\n");
  const std::string no_valid =
      "Could not parse data file, no valid entries found\n";
  // Loading comes before the fields are checked: "nosuch" without -i reports the missing file, not
  // an invalid field. The load also happens when no field is asked for, as the row with only -i
  // shows.
  check({
      {{"-H", "/nonexistent", "hwid"}, {not_found, "", 1}},
      {{"-H", "/nonexistent", "-i", "nosuch"}, {not_found, "", 1}},
      {{"-H", "/nonexistent", "nosuch"}, {not_found, "", 1}},
      {{"-H", "", "hwid"}, {not_found, "", 1}},
      {{"-H", empty, "hwid"}, {"", no_valid, 1}},
      {{"-H", lf_only, "-i"}, {"", no_valid, 1}},
      {{"-H", dir.path(), "hwid"},
       {"",
        "Could not parse data file, failed to read '" + dir.path() +
            "': Is a directory\n",
        1}},
  });
}

TEST(load, reads_standard_input) {
  EXPECT_EQ(run({"-H", "/dev/stdin", "hwid"}, {.stdin_path = sample}),
            (result{standard_hwid, "", 0}));
}

TEST(load, missing_records_show_empty_values) {
  temp_dir dir;
  // Key 0 is absent, so HWID prints with nothing after "=", and the run still succeeds. The date
  // is treated differently: when it cannot be formed it prints <INVALID> instead of an empty
  // value.
  const std::string partial = dir.file("partial", "1\t:B\r\n7\t:2039\r\n");
  EXPECT_EQ(run({"-H", partial, "-o", "keyvalue", "hwid", "boardid",
                 "productiondate"}),
            (result{"HWID=\nBoardID=B\nProductionDate=<INVALID>\n", "", 0}));
}

// A shorter value written over a longer one, then a field after it: neither
// may show what the longer one left behind.
TEST(fields, shorter_rewritten_value_then_another_field) {
  temp_dir dir;
  // Both records have key 0 and the later one wins. Key 2 is absent, so MAC must come out empty
  // and not as a remnant such as "rst".
  const std::string path = dir.file("rewritten", "0\t:first\r\n0\t:ab\r\n");
  EXPECT_EQ(run({"-H", path, "-o", "keyvalue", "hwid", "mac"}),
            (result{"HWID=ab\nMAC=\n", "", 0}));
}

// Longer than the output buffer's first block.
TEST(fields, value_longer_than_the_first_output_block) {
  temp_dir dir;
  // At 300 characters the value is also wider than the 20-column padding: the standard format then
  // adds no spaces, and the full format keeps just the one before the description.
  const std::string value(300, '0');
  const std::string path = dir.file("long", "0\t:" + value + "\r\n");
  check({
      {{"-H", path, "-o", "raw", "hwid"}, {value, "", 0}},
      {{"-H", path, "-o", "keyvalue", "hwid"}, {"HWID=" + value + "\n", "", 0}},
      {{"-H", path, "hwid"}, {"           HWID: " + value + "\n", "", 0}},
      {{"-H", path, "-o", "full", "hwid"},
       {"           HWID: " + value + " (Ulvo Hardware ID (HWID))\n", "", 0}},
  });
}

// Values are data: a conversion in one must reach the output as it is.
TEST(fields, value_holding_printf_conversions) {
  temp_dir dir;
  // If this were used as a format string, "%s" and "%d" would read arguments that do not exist and
  // "%n" would write through one. BoardID's "%%" would shrink to "%".
  const std::string value = "%s%n%d 100%";
  const std::string path =
      dir.file("percent", "0\t:" + value + "\r\n1\t:%%\r\n");
  // The value has 11 characters, so 9 spaces bring it to the 20 columns of the standard and full
  // formats.
  const std::string padded = value + std::string(9, ' ');
  check({
      {{"-H", path, "-o", "raw", "hwid", "boardid"}, {value + " %%", "", 0}},
      {{"-H", path, "-o", "keyvalue", "hwid"}, {"HWID=" + value + "\n", "", 0}},
      {{"-H", path, "hwid"}, {"           HWID: " + padded + "\n", "", 0}},
      {{"-H", path, "-o", "full", "hwid"},
       {"           HWID: " + padded + " (Ulvo Hardware ID (HWID))\n", "", 0}},
  });
}

// Output that cannot be written fails the run, after whatever else it
// says; a usage error fails either way.
TEST(output, write_failure_is_an_error) {
  const std::string lost = "Could not write output, ";
  const std::string full = "No space left on device\n";
  const std::string closed = "Bad file descriptor\n";
  // The expected status is 1 throughout, even for help, which otherwise exits with 0. The usage
  // text still arrives because it goes to standard error, and the message about the lost output
  // follows it.
  const struct {
    std::vector<std::string> args;
    stdout_to out;
    std::string err;
  } cases[] = {
      {{"-H", sample, "hwid"}, stdout_to::full_device, lost + full},
      {{"-H", sample, "hwid"}, stdout_to::closed, lost + closed},
      {{"--help"}, stdout_to::full_device, usage("") + lost + full},
      {{"-o", "bad"},
       stdout_to::full_device,
       usage("Invalid output format") + lost + full},
      {{"-h"}, stdout_to::closed, usage("") + lost + closed},
  };
  for (const auto &c : cases) {
    // valgrind's log file would take the closed descriptor 1.
    if (c.out == stdout_to::closed && under_valgrind())
      continue;
    EXPECT_EQ(run(c.args, {.out = c.out}), (result{"", c.err, 1}))
        << testing::PrintToString(c.args);
  }
}

// The tool never sets a locale: GLib converts the output to ASCII unless its
// CHARSET variable names another character set.
TEST(output, text_that_is_not_ascii) {
  temp_dir dir;
  // The first value is valid UTF-8 with one character outside ASCII; the second holds 0xFF, a byte
  // that cannot occur in UTF-8.
  const std::string path =
      dir.file("utf8", "0\t:caf\xc3\xa9\r\n1\t:bad \xff byte\r\n");
  const std::vector<std::string> args = {"-H", path, "-o", "keyvalue", "hwid"};
  const std::vector<std::string> invalid = {"-H", path, "-o", "raw", "boardid"};
  // In ASCII a valid character without an equivalent becomes "?", while text that is not UTF-8 is
  // marked with a prefix and its bad byte is written as an escape.
  EXPECT_EQ(run(args), (result{"HWID=caf?\n", "", 0}));
  EXPECT_EQ(run(invalid), (result{"[Invalid UTF-8] bad \\xff byte", "", 0}));
  // With UTF-8 as the target no conversion takes place, so even the invalid byte passes through
  // unchanged.
  EXPECT_EQ(run(args, {.charset = "UTF-8"}),
            (result{"HWID=caf\xc3\xa9\n", "", 0}));
  EXPECT_EQ(run(invalid, {.charset = "UTF-8"}),
            (result{"bad \xff byte", "", 0}));
}

// Under every character set, the bytes on standard output are those g_print
// writes for the text the tool composes: ASCII, UTF-8 and bytes that are
// not UTF-8 alike.
TEST(output, bytes_are_g_prints_under_each_charset) {
  temp_dir dir;
  const std::string path =
      dir.file("mixed", "0\t:caf\xc3\xa9\r\n1\t:bad \xff byte\r\n2\t:MAC\r\n");
  // Here composed is the text before any character set conversion. It must match the tool's own
  // layout exactly, because the reference is produced from it.
  const struct {
    std::vector<std::string> args;
    std::string composed;
  } cases[] = {
      {{"-H", sample, "-o", "full", "hwid", "boardid", "mac", "productiondate"},
       "           HWID: KV-HW-2041-A3        (Ulvo Hardware ID (HWID))\n"
       "        BoardID: FSN19051400372       (Factory serial number)\n"
       "            MAC: 00:1B:C5:4A:12:7E    (Ulvo MAC / SERNO)\n"
       " ProductionDate: 2019-05-14 08:30:00  (Date unit was produced)\n"},
      {{"-H", path, "-o", "keyvalue", "hwid", "mac"},
       "HWID=caf\xc3\xa9\nMAC=MAC\n"},
      {{"-H", path, "-o", "raw", "mac", "boardid"}, "MAC bad \xff byte"},
  };
  // An entry may be null, which stands for CHARSET left unset.
  for (const char *charset : reference_charsets) {
    for (const auto &c : cases) {
      const child_output reference = glib_reference(c.composed, "", charset);
      // Where GLib cannot convert (no converter in a static build), it
      // says so on standard error, for the tool as for the reference.
      EXPECT_EQ(run(c.args, {.charset = charset}),
                (result{reference.out, reference.err, 0}))
          << "CHARSET " << (charset ? charset : "unset") << ", "
          << testing::PrintToString(c.args);
    }
  }
}

// Data files that are damaged, hostile or not files at all: each gives its
// message on its stream and its status, and none hangs or crashes.
TEST(bad_input, data_files) {
  temp_dir dir;
  const std::string hw = "0\t:HW\r\n";
  const std::string no_valid =
      "Could not parse data file, no valid entries found\n";
  // The fixed seed gives the same bytes in every run, so the expected "no valid entries" cannot
  // change from one run to the next.
  std::mt19937 random(7);
  std::string noise(4096, '\0');
  for (char &c : noise)
    c = static_cast<char>(random());
  const std::string big = dir.file("big", hw + std::string(5000, 'x'));
  // Extends the file to one byte past the limit, the new part reading as zeros. The valid record
  // at its start shows that an oversized file is refused whole, not read in part.
  ASSERT_EQ(truncate(big.c_str(), 64 * 1024 * 1024 + 1), 0);
  // Keys that do not fit in 32 or 64 bits. Cut down to 32 bits, 4294967296 would become 0 and
  // 4294967297 would become 1, the keys of HWID and BoardID. These lines follow the good HWID
  // record, so a key that wrapped to 0 would replace "HW" with "overflow".
  std::string overflowing;
  for (const char *key :
       {"4294967296", "-4294967296", "4294967297", "18446744073709551616",
        "99999999999999999999", "-99999999999999999999", "9223372036854775808",
        "-9223372036854775809", "2147483648", "-2147483648", " +4294967296",
        "00000000000000000000004294967296"})
    overflowing += std::string(key) + "\t:overflow\r\n";
  // Forms a single line with key 1 and 100,000 separators. The HWID record after it must still be
  // read.
  std::string separators;
  for (int i = 0; i < 100000; ++i)
    separators += "\t:";

  const struct {
    const char *name;
    std::string path;
    result expected;
  } cases[] = {
      {"missing", dir.path() + "/absent", {not_found, "", 1}},
      {"empty path", "", {not_found, "", 1}},
      {"directory",
       dir.path(),
       {"",
        "Could not parse data file, failed to read '" + dir.path() +
            "': Is a directory\n",
        1}},
      {"/dev/null", "/dev/null", {"", no_valid, 1}},
      {"/dev/zero", "/dev/zero", {"", no_valid, 1}},
      {"over 64 MiB",
       big,
       {"", "Could not parse data file, '" + big + "' is larger than 64 MiB\n",
        1}},
      {"random bytes", dir.file("noise", noise), {"", no_valid, 1}},
      {"NUL in the middle",
       dir.file("nul", hw + std::string("1\t:B\0\r\n2\t:M\r\n", 12)),
       {"HW ", "", 0}},
      {"CR without LF", dir.file("cr", "0\t:a\rb\r1\t:x\r"), {"", no_valid, 1}},
      {"LF-only lines", dir.file("lf", "0\t:a\n1\t:b\n"), {"", no_valid, 1}},
      {"10 MB line",
       dir.file("long", "3\t:" + std::string(10000000, 'v') + "\r\n" + hw),
       {"HW ", "", 0}},
      {"100,000 separators",
       dir.file("separators", "1" + separators + "\r\n" + hw),
       {"HW ", "", 0}},
      {"overflowing keys",
       dir.file("overflow", hw + overflowing),
       {"HW ", "", 0}},
  };
  // Every case asks for the same two raw fields. Where "HW " is expected, the space is the
  // delimiter before an empty BoardID, so it also proves that the damaged records supplied no
  // value.
  for (const auto &c : cases)
    EXPECT_EQ(run({"-H", c.path, "-o", "raw", "hwid", "boardid"}), c.expected)
        << c.name;
}

TEST(bad_input, unreadable_file) {
  // busybox's setpriv has no --bounding-set.
  if (geteuid() == 0 &&
      !setpriv_takes("--bounding-set=-dac_override,-dac_read_search"))
    GTEST_SKIP() << "root reads any file, and no setpriv here drops that "
                    "right (--bounding-set)";
  temp_dir dir;
  const std::string path = dir.file("unreadable", "0\t:HW\r\n");
  // Mode 0 does not stop root, which is why the run below asks for an unprivileged child.
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  EXPECT_EQ(run({"-H", path, "hwid"}, {.unprivileged = true}),
            (result{"",
                    "Could not parse data file, failed to open '" + path +
                        "': Permission denied\n",
                    1}));
}

TEST(bad_input, fifo_fed_by_a_writer) {
  temp_dir dir;
  const std::string path = dir.path() + "/fifo";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  std::string text;
  // The filler comes to 328,890 bytes, far more than a pipe's usual 64 KiB, so the program has to
  // keep reading while the writer refills it. The wanted record comes last, and a reader that
  // stops early misses it.
  for (int i = 0; i < 20000; ++i)
    text += "5\t:filler " + std::to_string(i) + "\r\n";
  text += "0\t:from the fifo\r\n";
  // A broken program may never open the FIFO, or stop reading it: the
  // writer then gives up instead of hanging the suite.
  signal(SIGPIPE, SIG_IGN);
  // The writer needs its own thread because run() waits for the program, which in turn waits for
  // this data. It uses path and text by reference, so both must outlive it.
  std::thread writer([&] {
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 30000; ++tries) {
      // A non-blocking open for writing fails until some process has the FIFO open for reading.
      // Retrying 30,000 times with a pause of 1 ms gives the program at least 30 seconds to get
      // there.
      fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0)
        usleep(1000);
    }
    if (fd < 0)
      return;
    // Back to blocking mode: otherwise a write to a full pipe would fail instead of waiting for
    // the reader.
    fcntl(fd, F_SETFL, 0);
    write_all(fd, text);
    // Closing the only writing end is what gives the program its end of file.
    close(fd);
  });
  result r = run({"-H", path, "-o", "keyvalue", "hwid"});
  // Joined before the comparison, since destroying a thread that is still joinable would terminate
  // the whole test program.
  writer.join();
  EXPECT_EQ(r, (result{"HWID=from the fifo\n", "", 0}));
}

TEST(bad_input, ten_thousand_operands) {
  std::vector<std::string> args = {"-H", sample, "-o", "raw"};
  std::string expected;
  for (int i = 0; i < 10000; ++i) {
    args.push_back(i % 2 ? "HWID" : "mac");
    // Even positions are MAC and odd ones HWID, with a space before all but the first. That makes
    // 5,000 pairs of 17 and 13 characters plus 9,999 spaces, or 159,999 bytes of output.
    expected += (i > 0 ? " " : "") + (i % 2 ? hwid : mac);
  }
  EXPECT_EQ(run(args), (result{expected, "", 0}));
}

} // namespace

int main(int argc, char **argv) {
  return run_all_tests(argc, argv, "KELVARON_INFO");
}
