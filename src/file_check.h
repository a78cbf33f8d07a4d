// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
//
// Checking a factory data file: what the loader's rules do with each of its
// lines, and whether each field kelvaron_info shows is present and valid.
#pragma once

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

enum class severity : uint8_t { warning, error };

// What a finding is about, for programs (and tests) that act on it rather
// than print it.
enum class finding_kind : uint8_t {
  unreadable,       // the file cannot be read
  too_large,        // the loader refuses it
  no_accepted_line, // kelvaron_info: "no valid entries found"
  line_ends,        // LF or CR where CR LF is needed
  ignored_tail,     // bytes after the last CR LF
  nul_byte,         // a NUL byte ends the file early
  dropped_line,     // a line the loader drops
  field_missing,    // HWID, BoardID or MAC without a record
  field_empty,      // ... with an empty one
  date_invalid,     // ProductionDate shows "<INVALID>"
  key_again,        // a key given again
  key_not_digits,   // a key that is not plain digits but reads as a key
  date_not_digits,  // a date value that is not a plain number
  unshown,          // how many findings past a limit are not listed
};

struct finding {
  size_t line; // where its record starts, counted by LF; 0 where none applies
  severity level;
  finding_kind kind;
  int field;  // index into field_defs for a field finding, else -1
  char *text; // owned; printable ASCII, quoted bytes escaped
};

struct check_result {
  GArray *findings;     // of finding, in file order
  bool could_not_check; // the file could not be read
};

// `bytes` between single quotes, each byte that is not printable ASCII
// escaped as C writes it (\t, \xff), cut after 40 bytes; owned by the
// caller.
char *quote_bytes(std::string_view bytes);

// Checks the file at `path`. The caller frees the result with
// free_check_result.
check_result *check_kelvaron_file(const char *path);
void free_check_result(check_result *result);

// 0 when nothing but warnings was found, 1 when an error was, 2 when the
// file could not be checked.
int check_status(const check_result &result);
