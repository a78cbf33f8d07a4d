// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
//
// What every program's main does alike: the name it was started by, the
// options all of them take, the head of the usage text, and the check that
// standard output was written.
//
// How the units report failure, the same everywhere:
// - An operation that can fail returns true, an owned pointer or a
//   descriptor, or false, nullptr or -1 with its GError set. The domain and
//   code say what happened (G_FILE_ERROR: a system call failed, the code
//   from its errno; KELVARON_ERROR: the loader's verdict; REPLACE_ERROR and
//   LOCK_ERROR: the writer's refusals and what stopped it); the message
//   says it of which file, whole, with no prefix. A program reports it in
//   one place, choosing the prefix ("Could not write data file, ...") from
//   the domain and code, never from the message.
// - A check of input returns nullptr, or why the input is refused: owned by
//   the caller when it is built (add_changes, parse_production_date), a
//   static text when it is not (value_fault).
// - A step that wraps system calls inside a unit returns false with errno
//   set, for its caller to name the file (set_file_error).
// - An outcome of more than two kinds is an enum class, never a bool
//   result with a bool & beside it.
// - A descriptor that is not open is -1, in every struct's default too.
#pragma once

#include <errno.h>
#include <getopt.h>
#include <stddef.h>
#include <stdio.h>

#include <string_view>

// The program's name as invoked, for its messages and usage text; each
// program defines it, with its own name until main keeps argv[0].
extern const char *prog_name;

// Keeps argv[0] as prog_name. Linux hands a program started with no argv[0]
// an empty one, which leaves the program's own name.
inline void keep_prog_name(int argc, char **argv) {
  if (argc > 0 && argv[0] != nullptr && argv[0][0] != '\0')
    prog_name = argv[0];
}

// The version every program and its banner name: the build's project
// version, one source for all of them.
#ifndef KELVARON_VERSION
#error "KELVARON_VERSION comes from the build's project version"
#endif

// The status of a usage error in the companions, which share it.
inline constexpr int USAGE_ERROR_STATUS = 2;

// The options every program takes, and their lines in the usage text.
inline constexpr option KELVARON_FILE_OPTION = {
    "kelvaron-file", required_argument, nullptr, 'H'};
inline constexpr option HELP_OPTION = {"help", no_argument, nullptr, 'h'};
inline constexpr option END_OF_OPTIONS = {nullptr, 0, nullptr, 0};
inline constexpr char KELVARON_FILE_USAGE[] =
    "  --kelvaron-file  -H <arg>   Alt. location to Kelvaron file\n";
inline constexpr char HELP_USAGE[] =
    "  --help           -h         Display this message\n";
// The companions' --version, which has no short form.
inline constexpr option VERSION_OPTION = {"version", no_argument, nullptr, 'V'};
inline constexpr char VERSION_USAGE[] =
    "  --version                   Print the name and version\n";

// What next_option passes as the message of an option that getopt_long has
// already reported; the companions' usage error then adds no line of its
// own. Compared by its text: an inline array, shared by address, would add
// a unique symbol to kelvaron_info's dynamic table.
constexpr std::string_view UNSUPPORTED_OPTION = "Unsupported option";

// A program's print_usage, which never returns.
using usage_fn = void (*)(const char *message, int status);

// The next option on the command line, as getopt_long returns it, after
// acting on the options every program takes: -H sets `path`; -h ends the
// run with the usage text, and an unknown option with the usage text, its
// error and `error_status` (getopt_long has already said what was wrong).
// Inline, so that kelvaron_info pays no call for it.
inline int next_option(int argc, char **argv, const char *short_options,
                       const option *long_options, const char *&path,
                       usage_fn usage, int error_status) {
  for (;;) {
    const int option =
        getopt_long(argc, argv, short_options, long_options, nullptr);
    switch (option) {
    case 'H':
      path = optarg;
      break;
    case 'h':
      usage(nullptr, 0);
      break;
    case '?':
      usage(UNSUPPORTED_OPTION.data(), error_status);
      break;
    default:
      return option;
    }
  }
}

// Writes the usage text's first lines to standard error: the banner, and
// the error line when there is a message.
void print_usage_head(const char *banner, const char *message);

// The companions' conventions. A usage error: `message` (unless it is
// UNSUPPORTED_OPTION) and "Try 'PROG --help'." on standard error, then
// USAGE_ERROR_STATUS.
[[noreturn]] void exit_usage_error(const char *message);
// --version: "NAME (kelvaron_info) VERSION" on standard output, then 0.
[[noreturn]] void exit_version(const char *name);
// The end of --help and --version, written to standard output: 0, or 1 when
// standard output could not be written.
[[noreturn]] void exit_after_stdout();

// g_print drops write errors, and a script must not take lost output for a
// success. The errno of a failed write to standard output, or 0; the
// unlocked test is inline and binds nothing (the start-up rule, in
// kelvaron_info.cpp).
inline int stdout_write_errno() {
  if (!ferror_unlocked(stdout))
    return 0;
  return errno != 0 ? errno : EIO;
}

// Says, on standard error, that standard output could not be written.
void report_write_failure(int errnum);

// Whether g_print writes ASCII unchanged in the character set GLib
// reports: so a program may write ASCII itself.
bool charset_keeps_ascii();

// Writes `length` bytes to standard output with write(2); returns the errno
// of a failed write, or 0.
int write_all(const char *bytes, size_t length);

// Writes a run's finished output, `text` (NUL-terminated, `length` bytes),
// to standard output: the bytes g_print("%s") writes, by a shorter road
// where they are the text itself. Says so on standard error when they could
// not be written, and returns false then. Nothing else may be waiting in
// stdout's buffer, which g_print leaves empty.
bool write_output(const char *text, size_t length);
