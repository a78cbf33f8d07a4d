// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
//
// kelvaron_check: says, line by line, what kelvaron_info's rules do with a
// factory data file, and whether the fields it shows are present and valid.

#include "check_report.h"
#include "file_check.h"
#include "kelvaron_file.h"
#include "program.h"
#include "quote.h"
#include "seal.h"

#include <glib.h>

#include <getopt.h>
#include <stdlib.h>

namespace {

constexpr char short_options[] = "qjlH:h";
// No short options: they ask for more than the file's own findings.
constexpr int PREVIOUS_OPTION = 256;
constexpr int REQUIRE_SEAL_OPTION = 257;
constexpr option long_options[] = {
    {"quiet", no_argument, nullptr, 'q'},
    {"json", no_argument, nullptr, 'j'},
    {"list", no_argument, nullptr, 'l'},
    {"previous", no_argument, nullptr, PREVIOUS_OPTION},
    {"require-seal", no_argument, nullptr, REQUIRE_SEAL_OPTION},
    KELVARON_FILE_OPTION,
    HELP_OPTION,
    VERSION_OPTION,
    END_OF_OPTIONS,
};
constexpr char quiet_usage[] =
    "  --quiet          -q         Print nothing; the exit status tells\n"
    "  --json           -j         Print records, fields and findings as JSON\n"
    "  --list           -l         Print them as tab-separated lines\n"
    "  --previous                  Say whether the previous version's seal "
    "holds\n"
    "  --require-seal              A file without a seal is an error\n";
constexpr char status_usage[] =
    "Exit status: 0 no error found (warnings aside), 1 errors found,\n"
    "2 the file could not be checked\n";

// What a run prints; the last of -q, -j and -l given decides.
enum class output_form : uint8_t { findings, quiet, json, list };

struct run_options {
  output_form form = output_form::findings;
  const char *path = DEFAULT_KELVARON_FILE;
  bool previous = false;
  seal_rule seal = seal_rule::optional;
};

// The help on standard output; a usage error's line on standard error.
[[noreturn]] void print_usage(const char *message, int) {
  if (message != nullptr)
    exit_usage_error(message);
  g_print("%s", "Kelvaron File Checker v" KELVARON_VERSION "\n");
  g_print("\nUsage: %s [-q | -j | -l] [--previous] [--require-seal] "
          "[-H <file>]\n\n",
          prog_name);
  g_print("%s", "Reports what kelvaron_info's rules do with each line of "
                "the factory data file,\nand whether each field it shows "
                "is present and valid.\n\n");
  g_print("Options:\n%s%s%s%s\n%s", KELVARON_FILE_USAGE, quiet_usage,
          HELP_USAGE, VERSION_USAGE, status_usage);
  exit_after_stdout();
}

run_options parse_options(int argc, char **argv) {
  run_options options;
  int option;
  while ((option =
              next_option(argc, argv, short_options, long_options, options.path,
                          print_usage, USAGE_ERROR_STATUS)) != -1) {
    switch (option) {
    case 'q':
      options.form = output_form::quiet;
      break;
    case 'j':
      options.form = output_form::json;
      break;
    case 'l':
      options.form = output_form::list;
      break;
    case PREVIOUS_OPTION:
      options.previous = true;
      break;
    case REQUIRE_SEAL_OPTION:
      options.seal = seal_rule::required;
      break;
    case 'V':
      exit_version("kelvaron_check");
    }
  }
  if (optind < argc)
    exit_usage_error("Unexpected argument");
  return options;
}

// "PATH: the previous version's seal: STATE", where it was asked for.
void append_previous_seal(GString *out, const char *path,
                          const check_result &result) {
  if (result.previous_seal == nullptr)
    return;
  append_escaped(out, path);
  g_string_append(out, ": the previous version's seal: ");
  g_string_append(out, result.previous_seal);
  g_string_append_c(out, '\n');
}

} // namespace

const char *prog_name = "kelvaron_check";

int main(int argc, char **argv) {
  keep_prog_name(argc, argv);
  const run_options options = parse_options(argc, argv);

  const bool quiet = options.form == output_form::quiet;
  check_result *result = check_kelvaron_file(
      options.path, quiet ? finding_texts::omitted : finding_texts::written,
      options.seal);
  if (options.previous && !quiet)
    result->previous_seal = previous_seal_state(options.path);
  int status = check_status(*result);
  int write_errno = 0;
  if (options.form == output_form::json || options.form == output_form::list) {
    write_errno = print_check_report(options.form == output_form::json
                                         ? report_form::json
                                         : report_form::list,
                                     *result);
  } else if (!quiet &&
             (result->findings->len > 0 || result->previous_seal != nullptr)) {
    // Written at once, as kelvaron_info writes its fields: a write per
    // finding would cost more than finding it.
    GString *out = g_string_new(nullptr);
    append_findings(out, options.path, *result);
    append_previous_seal(out, options.path, *result);
    if (!write_output(out->str, out->len))
      status = 2;
    g_string_free(out, TRUE);
  }
  if (write_errno != 0) {
    report_write_failure(write_errno);
    status = 2;
  }
  free_check_result(result);
  return status;
}
