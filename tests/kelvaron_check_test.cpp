// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
// End-to-end tests of kelvaron_check: the findings as printed, the options
// and the exit statuses.

#include "run_program.h"
#include "seal.h"
#include "test_support.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

const std::string sample = "examples/Kelvaron.txt";

// The usage text, naming the program as run.
std::string help() {
  return "Kelvaron File Checker v" KELVARON_VERSION "\n"
         "\nUsage: " +
         program() +
         " [-q | -j | -l] [--previous] [--require-seal] [-H <file>]\n\n"
         "Reports what kelvaron_info's rules do with each line of the "
         "factory data file,\nand whether each field it shows is present and "
         "valid.\n\n"
         "Options:\n"
         "  --kelvaron-file  -H <arg>   Alt. location to Kelvaron file\n"
         "  --quiet          -q         Print nothing; the exit status tells\n"
         "  --json           -j         Print records, fields and findings as "
         "JSON\n"
         "  --list           -l         Print them as tab-separated lines\n"
         "  --previous                  Say whether the previous version's "
         "seal holds\n"
         "  --require-seal              A file without a seal is an error\n"
         "  --help           -h         Display this message\n"
         "  --version                   Print the name and version\n"
         "\n"
         "Exit status: 0 no error found (warnings aside), 1 errors found,\n"
         "2 the file could not be checked\n";
}

TEST(check, sound_file_gives_nothing_and_status_0) {
  EXPECT_EQ(run({"-H", sample}), (result{"", "", 0}));
  EXPECT_EQ(run({"--kelvaron-file=" + sample, "-q"}), (result{"", "", 0}));
}

// The findings as printed, in GNU form, and the status of the worst one,
// with and without -q. In `out`, PATH stands for the path as shown: the
// directory and `shown_name`.
struct printed_case {
  const char *name;
  std::string file_name;
  std::string shown_name;
  std::string bytes;
  std::string out;
  int status;
};

const printed_case printed_cases[] = {
    // File order, the line of the record, escaped bytes.
    {"findings in GNU form", "broken", "broken",
     "0\t:HW\r\n1\t:FSN\r\n2\t:00:1B:C5:4A:12:7E\r\n7\t:2019\r\n8\t:5th\r\n"
     "9\t:14\r\n10\t:8\r\n11\t:30\r\n\x01\xff\t\r\n0\t:again\r\n",
     "PATH:5: warning: the month '5th' is not a plain number; it reads as 5\n"
     "PATH:9: error: line dropped: no TAB colon separator in '\\x01\\xff\\t'\n"
     "PATH:10: warning: key 0 given again: this line replaces line 1\n",
     1},
    {"warnings alone give status 0", "warned", "warned",
     "0\t:HW\r\n1\t:FSN\r\n2\t:00:1B:C5:4A:12:7E\r\n7\t:2019\r\n8\t:5\r\n"
     "9\t:14\r\n10\t:8\r\n11\t:30\r\n1\t:FSN2\r\n",
     "PATH:9: warning: key 1 given again: this line replaces line 2\n", 0},
    {"no accepted line and line ends", "lf", "lf", "0\t:a\n1\t:b\n",
     "PATH: error: line ends are LF; the file needs CR LF\n"
     "PATH: error: no accepted line: kelvaron_info fails with \"no valid "
     "entries found\"\n",
     1},
    // A file name's bytes cannot forge a finding line of their own.
    {"path bytes are escaped", "a\nb:1: error: x\t\x01",
     "a\\nb:1: error: x\\t\\x01", "0\t:a\n",
     "PATH: error: line ends are LF; the file needs CR LF\n"
     "PATH: error: no accepted line: kelvaron_info fails with \"no valid "
     "entries found\"\n",
     1},
};

// Under every character set, the findings' bytes are those g_print writes
// for them.
TEST(check, prints_each_finding_and_the_worst_status) {
  for (const printed_case &c : printed_cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    const std::string path = dir.file(c.file_name, c.bytes);
    const std::string shown = dir.path() + "/" + c.shown_name;
    std::string out = c.out;
    for (size_t at = out.find("PATH"); at != std::string::npos;
         at = out.find("PATH", at + shown.size()))
      out.replace(at, 4, shown);
    EXPECT_EQ(run({"-H", path}), (result{out, "", c.status}));
    EXPECT_EQ(run({"-q", "-H", path}), (result{"", "", c.status}));
    for (const char *charset : reference_charsets) {
      const child_output reference = glib_reference(out, "", charset);
      EXPECT_EQ(run({"-H", path}, {.charset = charset}),
                (result{reference.out, reference.err, c.status}))
          << "CHARSET " << (charset ? charset : "unset");
    }
  }
}

TEST(check, file_that_cannot_be_checked_gives_status_2) {
  temp_dir dir;
  const std::string absent = dir.path() + "/absent";
  EXPECT_EQ(run({"-H", absent}),
            (result{absent + ": error: failed to open '" + absent +
                        "': No such file or directory\n",
                    "", 2}));
  EXPECT_EQ(run({"-q", "-H", dir.path()}), (result{"", "", 2}));
}

// GNU's conventions: --help and --version on standard output with status
// 0; a usage error in one line, and where to look, with status 2.
TEST(check, help_version_and_usage_errors) {
  EXPECT_EQ(run({"--help"}), (result{help(), "", 0}));
  EXPECT_EQ(run({"-h"}), (result{help(), "", 0}));
  EXPECT_EQ(
      run({"--version"}),
      (result{"kelvaron_check (kelvaron_info) " KELVARON_VERSION "\n", "", 0}));
  const std::string try_help = "Try '" + program() + " --help'.\n";
  EXPECT_EQ(run({"-H", sample, "extra"}),
            (result{"", program() + ": Unexpected argument\n" + try_help, 2}));
  EXPECT_EQ(
      run({"--nosuch"}),
      (result{"", program() + ": unrecognized option '--nosuch'\n" + try_help,
              2}));
  EXPECT_EQ(
      run({"-H"}),
      (result{"",
              program() + ": option requires an argument -- 'H'\n" + try_help,
              2}));
  // Help that is lost is no success.
  EXPECT_EQ(
      run({"--help"}, {.out = stdout_to::full_device}),
      (result{"", "Could not write output, No space left on device\n", 1}));
}

// No argument, or an empty argv[0], checks the built-in file.
TEST(check, no_arguments_check_the_built_in_file) {
  const std::string path = DEFAULT_KELVARON_FILE;
  if (std::filesystem::exists(path))
    GTEST_SKIP() << "this machine has a data file at " << path;
  const result absent{path + ": error: failed to open '" + path +
                          "': No such file or directory\n",
                      "", 2};
  EXPECT_EQ(run({}), absent);
  // An emulator or valgrind cannot start a program with no argv[0].
  if (native()) {
    EXPECT_EQ(run({}, {.empty_argv = true}), absent);
  }
}

TEST(check, lost_output_is_status_2) {
  temp_dir dir;
  const std::string path = dir.file("lf", "0\t:a\n");
  for (const char *form : {"-H", "-jH", "-lH"}) {
    SCOPED_TRACE(form);
    EXPECT_EQ(
        run({form, path}, {.out = stdout_to::full_device}),
        (result{"", "Could not write output, No space left on device\n", 2}));
  }
}

// The whole document, byte for byte: the records in key order with their
// lines, the fields as kelvaron_info shows them, a finding with no line and
// one about a field, a value that is not UTF-8 as its bytes, escapes.
TEST(check, json_and_list_forms) {
  temp_dir dir;
  const std::string path =
      dir.file("broken", "20\t:\x01\"\\\xc3\xa9\r\n0\t:HW\r\n1\t:\xff\r\n2\t:"
                         "two\nlines\r\n7\t:2019\r\n8\t:13\r\nx\r\n");
  const std::string json =
      "{\"status\":\"error\",\n\"seal\":\"none\",\n"
      "\"records\":[\n"
      "{\"key\":0,\"line\":2,\"value\":\"HW\"},\n"
      "{\"key\":1,\"line\":3,\"value\":null,\"value_hex\":\"ff\"},\n"
      "{\"key\":2,\"line\":4,\"value\":\"two\\nlines\"},\n"
      "{\"key\":7,\"line\":6,\"value\":\"2019\"},\n"
      "{\"key\":8,\"line\":7,\"value\":\"13\"},\n"
      "{\"key\":20,\"line\":1,\"value\":\"\\u0001\\\"\\\\\\u00e9\"}],\n"
      "\"fields\":{\"HWID\":{\"value\":\"HW\"},\n"
      "\"BoardID\":{\"value\":null,\"value_hex\":\"ff\"},\n"
      "\"MAC\":{\"value\":\"two\\nlines\"},\n"
      "\"ProductionDate\":{\"value\":\"<INVALID>\"}},\n"
      "\"findings\":[\n"
      "{\"line\":3,\"severity\":\"error\",\"field\":\"BoardID\",\"text\":"
      "\"BoardID '\\\\xff' holds a byte that is not UTF-8 at byte 1\"},\n"
      "{\"line\":4,\"severity\":\"warning\",\"field\":null,\"text\":\"the "
      "value holds an LF, which does not end a line: lines 4 to 5 are one "
      "record\"},\n"
      "{\"line\":4,\"severity\":\"warning\",\"field\":\"MAC\",\"text\":"
      "\"MAC 'two\\\\nlines' is no address in a common notation "
      "(xx:xx:xx:xx:xx:xx, xx-xx-xx-xx-xx-xx or xxxx.xxxx.xxxx)\"},\n"
      "{\"line\":7,\"severity\":\"error\",\"field\":\"ProductionDate\","
      "\"text\":\"ProductionDate is <INVALID>: the month '13' reads as 13, "
      "outside 1 to 12\"},\n"
      "{\"line\":8,\"severity\":\"error\",\"field\":null,\"text\":\"line "
      "dropped: no TAB colon separator in 'x'\"},\n"
      "{\"line\":null,\"severity\":\"error\",\"field\":\"ProductionDate\","
      "\"text\":\"ProductionDate is <INVALID>: no record for the day (key "
      "9)\"},\n"
      "{\"line\":null,\"severity\":\"error\",\"field\":\"ProductionDate\","
      "\"text\":\"ProductionDate is <INVALID>: no record for the hour (key "
      "10)\"},\n"
      "{\"line\":null,\"severity\":\"error\",\"field\":\"ProductionDate\","
      "\"text\":\"ProductionDate is <INVALID>: no record for the minute (key "
      "11)\"}]}\n";
  const std::string list =
      "0\tHW\n1\t\\xff\n2\ttwo\\nlines\n7\t2019\n8\t13\n"
      "20\t\\x01\"\\\\\\xc3\\xa9\n"
      "field\tHWID\tHW\nfield\tBoardID\t\\xff\nfield\tMAC\ttwo\\nlines\n"
      "field\tProductionDate\t<INVALID>\n"
      "finding\t3\terror\tBoardID\tBoardID \\'\\\\xff\\' holds a byte that "
      "is not UTF-8 at byte 1\n"
      "finding\t4\twarning\t-\tthe value holds an LF, which does not end a "
      "line: lines 4 to 5 are one record\n"
      "finding\t4\twarning\tMAC\tMAC \\'two\\\\nlines\\' is no address in a "
      "common notation (xx:xx:xx:xx:xx:xx, xx-xx-xx-xx-xx-xx or "
      "xxxx.xxxx.xxxx)\n"
      "finding\t7\terror\tProductionDate\tProductionDate is <INVALID>: the "
      "month \\'13\\' reads as 13, outside 1 to 12\n"
      "finding\t8\terror\t-\tline dropped: no TAB colon separator in "
      "\\'x\\'\n"
      "finding\t0\terror\tProductionDate\tProductionDate is <INVALID>: no "
      "record for the day (key 9)\n"
      "finding\t0\terror\tProductionDate\tProductionDate is <INVALID>: no "
      "record for the hour (key 10)\n"
      "finding\t0\terror\tProductionDate\tProductionDate is <INVALID>: no "
      "record for the minute (key 11)\n"
      "seal\tnone\nstatus\terror\n";
  EXPECT_EQ(run({"--json", "-H", path}), (result{json, "", 1}));
  EXPECT_EQ(run({"-l", "-H", path}), (result{list, "", 1}));
  // The last of -q, -j and -l counts.
  EXPECT_EQ(run({"-q", "--list", "-H", path}), (result{list, "", 1}));
  EXPECT_EQ(run({"-l", "-j", "-H", path}), (result{json, "", 1}));
  EXPECT_EQ(run({"-j", "-q", "-H", path}), (result{"", "", 1}));
}

// The exit statuses stay the checker's; a sound file still has its records.
TEST(check, json_and_list_keep_the_exit_status) {
  temp_dir dir;
  const std::string absent = dir.path() + "/absent";
  const std::string text =
      "failed to open '" + absent + "': No such file or directory";
  EXPECT_EQ(run({"-j", "-H", absent}),
            (result{"{\"status\":\"unreadable\",\n\"seal\":\"none\",\n"
                    "\"records\":[],\n"
                    "\"fields\":null,\n\"findings\":[\n{\"line\":null,"
                    "\"severity\":\"error\",\"field\":null,\"text\":\"" +
                        text + "\"}]}\n",
                    "", 2}));
  EXPECT_EQ(run({"-l", "-H", absent}),
            (result{"finding\t0\terror\t-\tfailed to open \\'" + absent +
                        "\\': No such file or directory\nseal\tnone\n"
                        "status\tunreadable\n",
                    "", 2}));
  const result sound = run({"-l", "-H", sample});
  EXPECT_EQ(sound.status, 0);
  EXPECT_TRUE(sound.out.starts_with("0\tKV-HW-2041-A3\n")) << sound.out;
  EXPECT_TRUE(sound.out.ends_with("field\tProductionDate\t2019-05-14 "
                                  "08:30:00\nseal\tnone\nstatus\tok\n"))
      << sound.out;
}

// A seal is verified: a mismatch is an error on the seal's line, and each
// form tells the seal's state.
TEST(check, verifies_the_seal) {
  temp_dir dir;
  GString *sealed = with_true_seal(slurp(sample));
  const std::string path = dir.file("K", {sealed->str, sealed->len});
  g_string_free(sealed, TRUE);
  EXPECT_EQ(run({"-H", path}).status, 0);
  const result list = run({"-l", "-H", path});
  EXPECT_TRUE(list.out.ends_with("\nseal\tok\nstatus\tok\n")) << list.out;
  EXPECT_NE(run({"-j", "-H", path}).out.find("\n\"seal\":\"ok\",\n"),
            std::string::npos);
  std::string bytes = slurp(path);
  bytes[3] = 'A';
  write_file(path, bytes);
  EXPECT_EQ(
      run({"-H", path}),
      (result{path + ":11: error: the seal does not match the records: they "
                     "changed since the file was sealed\n",
              "", 1}));
  EXPECT_TRUE(run({"-l", "-H", path})
                  .out.ends_with("\nseal\tmismatch\n"
                                 "status\terror\n"));
  EXPECT_NE(run({"-j", "-H", path}).out.find("\n\"seal\":\"mismatch\",\n"),
            std::string::npos);
}

std::string sealed_sample() {
  GString *sealed = with_true_seal(slurp(sample));
  std::string bytes(sealed->str, sealed->len);
  g_string_free(sealed, TRUE);
  return bytes;
}

// --previous tells whether -u would give a whole file back, in each form;
// it changes no status.
TEST(check, previous_tells_the_previous_version_seal) {
  temp_dir dir;
  const std::string path = dir.file("K", sealed_sample());
  const std::string previous = dir.path() + "/" + previous_version_name("K");
  std::string damaged = sealed_sample();
  damaged[damaged.find("rev C") + 4] = 'D';
  const struct {
    const char *state;
    std::string bytes; // of the previous version; none when empty
  } cases[] = {
      {"none", ""},
      {"none", slurp(sample)},
      {"ok", sealed_sample()},
      {"mismatch", damaged},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.state);
    std::filesystem::remove(previous);
    if (!c.bytes.empty())
      write_file(previous, c.bytes);
    EXPECT_EQ(run({"--previous", "-H", path}),
              (result{path + ": the previous version's seal: " + c.state + "\n",
                      "", 0}));
    EXPECT_TRUE(run({"-l", "--previous", "-H", path})
                    .out.ends_with(std::string("\nseal\tok\nprevious_seal\t") +
                                   c.state + "\nstatus\tok\n"));
    EXPECT_NE(
        run({"-j", "--previous", "-H", path})
            .out.find(std::string("\"seal\":\"ok\",\n\"previous_seal\":\"") +
                      c.state + "\",\n"),
        std::string::npos);
  }
  // Only its owner and root can read it: natively, where neither
  // valgrind's log nor the emulator's files are another user's to use.
  chmod(previous.c_str(), 0);
  const bool as_nobody =
      geteuid() == 0 && native() &&
      setpriv_takes("--reuid=65534 --regid=65534 --clear-groups");
  if (as_nobody || geteuid() != 0) {
    chmod(dir.path().c_str(), 0755);
    EXPECT_EQ(
        run({"--previous", "-H", path}, {.as_nobody = as_nobody}),
        (result{path + ": the previous version's seal: unreadable\n", "", 0}));
  }
  // Without the option, nothing of it.
  EXPECT_EQ(run({"-H", path}), (result{"", "", 0}));
}

// --require-seal: a file without a seal is an error, for the factory line.
TEST(check, require_seal) {
  temp_dir dir;
  const std::string path = dir.file("K", slurp(sample));
  EXPECT_EQ(run({"--require-seal", "-H", path}),
            (result{path + ": error: the file has no seal (key 256): "
                           "kelvaron_set --seal seals it\n",
                    "", 1}));
  EXPECT_EQ(run({"-H", path}).status, 0);
  write_file(path, sealed_sample());
  EXPECT_EQ(run({"--require-seal", "-H", path}), (result{"", "", 0}));
}

} // namespace

int main(int argc, char **argv) {
  return run_all_tests(argc, argv, "KELVARON_CHECK");
}
