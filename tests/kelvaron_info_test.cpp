// End-to-end tests: run the built program and compare its standard output,
// standard error and exit status byte for byte.

#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The emulator's command, if any, then the program. Set from the command line.
std::vector<std::string> command;

const std::string &program() {
  return command.back();
}

struct result {
  std::string out;
  std::string err;
  int status = -1;
  bool operator==(const result &) const = default;
};

void PrintTo(const result &r, std::ostream *os) {
  *os << "status " << r.status << "\n--- stdout\n"
      << r.out << "\n--- stderr\n"
      << r.err;
}

enum class stdout_to { file, full_device, closed };

struct how {
  std::string stdin_path = "/dev/null";
  stdout_to out = stdout_to::file;
  bool empty_argv = false;
};

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

result run(const std::vector<std::string> &args, const how &h = {}) {
  temp_dir dir;
  const std::string out_path = dir.path() + "/out";
  const std::string err_path = dir.path() + "/err";
  std::vector<std::string> words = command;
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    int in = open(h.stdin_path.c_str(), O_RDONLY);
    dup2(in, 0);
    close(in);
    if (h.out == stdout_to::closed) {
      close(1);
    } else {
      int out = h.out == stdout_to::full_device
                    ? open("/dev/full", O_WRONLY)
                    : open(out_path.c_str(), O_WRONLY | O_CREAT, 0600);
      dup2(out, 1);
      close(out);
    }
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT, 0600);
    dup2(err, 2);
    close(err);
    char *no_words[] = {nullptr};
    execvp(argv[0], h.empty_argv ? no_words : argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return {slurp(out_path), slurp(err_path),
          WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
}

const std::string field_list = "HWID, BoardID, MAC, ProductionDate";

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

result usage_error(const std::string &message) {
  return {field_list, usage(message), 1};
}

const std::string sample = "examples/Kelvaron.txt";
const std::string hwid = "KV-HW-2041-A3";
const std::string mac = "00:1B:C5:4A:12:7E";
const std::string standard_hwid = "           HWID: " + hwid + "       \n";
const std::string not_found = "No data available (file not found)\n";

struct case_row {
  std::vector<std::string> args;
  result expected;
};

void check(const std::vector<case_row> &rows) {
  for (const case_row &row : rows)
    EXPECT_EQ(run(row.args), row.expected) << testing::PrintToString(row.args);
}

TEST(usage, help_and_command_line_errors) {
  const std::string absent = "/nonexistent/Kelvaron.txt";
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
  EXPECT_EQ(run({}), usage_error("Too few arguments!"));
}

TEST(usage, empty_argv_names_the_program_itself) {
  if (command.size() > 1)
    GTEST_SKIP() << "an emulator cannot start a program with no argv[0]";
  EXPECT_EQ(
      run({}, {.empty_argv = true}),
      (result{field_list, usage("Too few arguments!", "kelvaron_info"), 1}));
}

TEST(usage, option_parser_diagnostic_comes_first) {
  for (const std::vector<std::string> &args :
       std::vector<std::vector<std::string>>{{"--foo"},
                                             {"-x"},
                                             {"-o"},
                                             {"hwid", "--kelvaron-file"},
                                             {"--help=yes"}}) {
    result r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, field_list);
    const std::string tail = usage("Unsupported option");
    ASSERT_GT(r.err.size(), tail.size()) << r.err;
    std::string diagnostic = r.err.substr(0, r.err.size() - tail.size());
    EXPECT_EQ(r.err.substr(diagnostic.size()), tail);
    EXPECT_EQ(diagnostic.rfind(program() + ": ", 0), 0u) << diagnostic;
    EXPECT_EQ(diagnostic.find('\n'), diagnostic.size() - 1) << diagnostic;
  }
}

TEST(fields, each_format_and_option_form) {
  const std::string raw_all =
      hwid + " FSN19051400372 " + mac + " 2019-05-14 08:30:00";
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

TEST(fields, strict_and_ignore_invalid) {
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
  const std::string lf_only = dir.file("lf", "0\t:a\n");
  const std::string no_valid =
      "Could not parse data file, no valid entries found\n";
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
  const std::string partial = dir.file("partial", "1\t:B\r\n7\t:2039\r\n");
  EXPECT_EQ(run({"-H", partial, "-o", "keyvalue", "hwid", "boardid",
                 "productiondate"}),
            (result{"HWID=\nBoardID=B\nProductionDate=<INVALID>\n", "", 0}));
}

TEST(output, write_failure_is_an_error) {
  EXPECT_EQ(
      run({"-H", sample, "hwid"}, {.out = stdout_to::full_device}),
      (result{"", "Could not write output, No space left on device\n", 1}));
  EXPECT_EQ(run({"-H", sample, "hwid"}, {.out = stdout_to::closed}),
            (result{"", "Could not write output, Bad file descriptor\n", 1}));
}

} // namespace

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  if (argc < 2) {
    fprintf(stderr, "usage: %s [EMULATOR...] KELVARON_INFO\n", argv[0]);
    return 2;
  }
  command.assign(argv + 1, argv + argc);
  return RUN_ALL_TESTS();
}
