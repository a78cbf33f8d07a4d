// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
//
// kelvaron_check: says, line by line, what kelvaron_info's rules do with a
// factory data file, and whether the fields it shows are present and valid.

#include "file_check.h"
#include "kelvaron_file.h"
#include "output_check.h"

#include <glib.h>

#include <getopt.h>
#include <stdlib.h>

namespace {

const char *prog_name = "kelvaron_check";

constexpr char short_options[] = "qH:h";
constexpr option long_options[] = {
    {"quiet", no_argument, nullptr, 'q'},
    {"kelvaron-file", required_argument, nullptr, 'H'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};
constexpr char options_usage[] =
    "Options:\n"
    "  --kelvaron-file  -H <arg>   Alt. location to Kelvaron file\n"
    "  --quiet          -q         Print nothing; the exit status tells\n"
    "  --help           -h         Display this message\n"
    "\n"
    "Exit status: 0 no error found (warnings aside), 1 errors found,\n"
    "2 the file could not be checked\n";

struct run_options {
  bool quiet = false;
  const char *path = DEFAULT_KELVARON_FILE;
};

[[noreturn]] void print_usage(const char *message, int status) {
  g_printerr("%s", "Kelvaron File Checker v0.1\n");
  if (message != nullptr)
    g_printerr("Error: %s\n", message);
  g_printerr("\nUsage: %s [-q] [-H <file>]\n\n", prog_name);
  g_printerr("%s", "Reports what kelvaron_info's rules do with each line of "
                   "the factory data file,\nand whether each field it shows "
                   "is present and valid.\n\n");
  g_printerr("%s", options_usage);
  exit(status);
}

run_options parse_options(int argc, char **argv) {
  run_options options;
  int option;
  while ((option = getopt_long(argc, argv, short_options, long_options,
                               nullptr)) != -1) {
    switch (option) {
    case 'q':
      options.quiet = true;
      break;
    case 'H':
      options.path = optarg;
      break;
    case 'h':
      print_usage(nullptr, 0);
    default:
      // getopt_long has already said what was wrong.
      print_usage("Unsupported option", 2);
    }
  }
  if (optind < argc)
    print_usage("Unexpected argument", 2);
  return options;
}

} // namespace

int main(int argc, char **argv) {
  // Linux hands a program started with no argv[0] an empty one.
  if (argc > 0 && argv[0] != nullptr && argv[0][0] != '\0')
    prog_name = argv[0];
  const run_options options = parse_options(argc, argv);

  check_result *result =
      check_kelvaron_file(options.path, options.quiet ? finding_texts::omitted
                                                      : finding_texts::written);
  int status = check_status(*result);
  if (!options.quiet && result->findings->len > 0) {
    // Written at once, as kelvaron_info writes its fields: a write per
    // finding would cost more than finding it.
    GString *out = g_string_new(nullptr);
    append_findings(out, options.path, *result);
    g_print("%s", out->str);
    g_string_free(out, TRUE);
    if (const int write_errno = stdout_write_errno()) {
      report_write_failure(write_errno);
      status = 2;
    }
  }
  free_check_result(result);
  return status;
}
