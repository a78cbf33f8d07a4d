// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
// kelvaron_info: prints a unit's factory information from its factory data
// file.
//
// The start-up rule. Boot scripts run this program again and again, so
// nearly all its cost is start-up, and most of that is the dynamic loader:
// each library function binds at its first call, about 1,000 instructions
// on the unit. So the success path calls only these:
//   getopt_long optarg optind open read close memchr memcpy
//   g_get_charset write g_print
// (g_print only where GLib would convert the output), and reads stdout
// for ferror_unlocked, which is inline; a test runs the program under the
// dynamic loader's eye and holds it to this list
// (tests/check_startup_bindings.cmake). Code on that path reuses one of them
// rather than bind another (no printf formatting, no strlen, no fstat for a
// file that fits the first read, no allocation where a factory file's
// table and output fit the room they are lent, no GString, whose header
// would start GLib's slice allocator); comments elsewhere that say a call
// is cheap or dear point here. Failure paths and the companions may bind
// what they need.

#include "fields.h"
#include "kelvaron_file.h"
#include "program.h"

#include <glib.h>

#include <getopt.h>
#include <stdlib.h>

namespace {

constexpr char short_options[] = "o:iH:h";
constexpr option long_options[] = {
    {"output-fmt", required_argument, nullptr, 'o'},
    {"ignore-inv", no_argument, nullptr, 'i'},
    KELVARON_FILE_OPTION,
    HELP_OPTION,
    END_OF_OPTIONS,
};
constexpr char options_usage[] =
    "Options:\n"
    "  --output-fmt     -o <arg>   Output format (Default: standard)\n"
    "  --ignore-inv     -i         Quietly ignore invalid fields\n";
// The raw separator goes between these two.
constexpr char formats_usage_head[] =
    "Output formats:\n"
    "  raw       ... Raw value only, delimited by '";
constexpr char formats_usage_tail[] =
    "'\n"
    "  keyvalue  ... KEY=VALUE, one per line. Useful in scripts\n"
    "  standard  ... Formatted key: value, one per line\n"
    "  full      ... Formatted with description\n"
    "\n";

struct run_options {
  output_fmt fmt = OUTPUT_FMT_STANDARD;
  bool strict = true;
  const char *path = DEFAULT_KELVARON_FILE;
};

// The field list goes to standard output, so that a script can read it; the
// rest of the text goes to standard error.
[[noreturn]] void print_usage(const char *message, int status) {
  print_usage_head("Kelvaron Information Utility v" KELVARON_VERSION, message);
  g_printerr("\nUsage: %s [options] <field1> [... <field_n>]\n\n", prog_name);
  g_printerr("%s%s%s\n", options_usage, KELVARON_FILE_USAGE, HELP_USAGE);
  g_printerr("%s%s%s", formats_usage_head, RAW_SEPARATOR.data(),
             formats_usage_tail);
  g_printerr("%s", "Valid fields:\n  ");
  char *fields = field_names(", ");
  g_print("%s", fields);
  g_free(fields);
  const int write_errno = stdout_write_errno();
  g_printerr("%s", "\n\n");
  if (write_errno != 0) {
    report_write_failure(write_errno);
    status = 1;
  }
  exit(status);
}

run_options parse_options(int argc, char **argv) {
  run_options options;
  int option;
  while ((option = next_option(argc, argv, short_options, long_options,
                               options.path, print_usage, 1)) != -1) {
    switch (option) {
    case 'o':
      if (!output_fmt_from_name(optarg, &options.fmt))
        print_usage("Invalid output format", 1);
      break;
    case 'i':
      options.strict = false;
      break;
    }
  }
  return options;
}

int report_load_failure(GError *error) {
  if (error == nullptr)
    g_printerr("Could not parse data file, %s\n", "unknown error");
  else if (g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT))
    g_print("%s", "No data available (file not found)\n");
  else
    g_printerr("Could not parse data file, %s\n", error->message);
  g_clear_error(&error);
  return 1;
}

int print_output(const field_output &output) {
  if (output.rendered == 0)
    return 0;
  return write_output(output.text(), output.length) ? 0 : 1;
}

// The one load's table, its entries and first read: static, so that a
// factory file loads without an allocation (the start-up rule, above).
table_storage storage;

} // namespace

const char *prog_name = "kelvaron_info";

int main(int argc, char **argv) {
  keep_prog_name(argc, argv);
  if (argc < 2)
    print_usage("Too few arguments!", 1);
  const run_options options = parse_options(argc, argv);

  GError *error = nullptr;
  const entry_table *table =
      parse_kelvaron_file_into(options.path, storage, &error);
  if (table == nullptr) {
    release_table_storage(storage);
    return report_load_failure(error);
  }

  field_output output;
  for (int i = optind; i < argc; ++i) {
    const field_def *row = find_field(argv[i]);
    if (row == nullptr) {
      if (!options.strict)
        continue;
      release_table_storage(storage);
      output.grown.reset();
      print_usage("Invalid field specified", 1);
    }
    render_field(*row, resolve_field(*row, *table), options.fmt, output);
  }
  const int status = print_output(output);
  output.grown.reset();
  release_table_storage(storage);
  return status;
}
