// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
// kelvaron_info: prints a unit's factory information from its factory data
// file.
//
// The start-up rule. Boot scripts run this program again and again, so
// nearly all its cost is start-up, and most of that is the dynamic loader:
// each library function binds at its first call, about 1,000 instructions
// on the unit. So the success path calls only these:
//   open read close memchr memcpy g_get_charset write g_print _exit
// (g_print only where GLib would convert the output; getopt_long only for a
// command line parse_plain_options leaves to it), and reads stdout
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
#include <unistd.h>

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
  int first_field = 1; // the index in argv of the first field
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

// Whether `word` is the short option `letter` alone.
bool short_option(const char *word, char letter) {
  return word[0] == '-' && word[1] == letter && word[2] == '\0';
}

// The command line a boot script gives, read without getopt_long, whose
// binding and first call cost more than the rest of parsing: only -H, -o
// and -i, each a word of its own, the first two with the next word as
// their argument, and then fields, none starting with '-'. getopt_long
// reads such a line the same way, in order, with or without
// POSIXLY_CORRECT (nothing to move after a field), and says nothing; any
// other line goes to it. False, with nothing done, for another line.
bool parse_plain_options(int argc, char **argv, run_options &options) {
  int at = 1;
  for (; at < argc && argv[at][0] == '-'; ++at) {
    if (short_option(argv[at], 'H') || short_option(argv[at], 'o')) {
      if (++at == argc)
        return false;
    } else if (!short_option(argv[at], 'i')) {
      return false;
    }
  }
  for (int field = at; field < argc; ++field) {
    if (argv[field][0] == '-')
      return false;
  }
  for (int option = 1; option < at; ++option) {
    const char letter = argv[option][1];
    if (letter == 'i') {
      options.strict = false;
    } else if (letter == 'H') {
      options.path = argv[++option];
    } else if (!output_fmt_from_name(argv[++option], &options.fmt)) {
      print_usage("Invalid output format", 1);
    }
  }
  options.first_field = at;
  return true;
}

run_options parse_options(int argc, char **argv) {
  run_options options;
  if (parse_plain_options(argc, argv, options))
    return options;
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
  options.first_field = optind;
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

// Ends a run whose output is written: at once, by the exit_group that exit
// would end with too. exit's clean-up has nothing to do here, and costs
// more than the rest of the run after main: no atexit handler, no
// destructor of ours or of GLib's with anything to say, and no stdio
// buffer to flush (the output went by write(2), or by g_print, which
// flushes). Under the sanitizers exit runs, for the leak check it holds.
[[noreturn]] void end_run(int status) {
#if defined(__SANITIZE_ADDRESS__)
  exit(status);
#else
  _exit(status);
#endif
}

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
  for (int i = options.first_field; i < argc; ++i) {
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
  end_run(status);
}
