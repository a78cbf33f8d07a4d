// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
//
// The edit of a factory data file's records, on bytes in memory: operands
// become record changes, the reader's rules find the accepted lines, and the
// changes make the new bytes, every other byte kept. No file is touched
// (the clock is read for the date "now"): the file itself is the
// replacement's (replace/file_replace.h).
#pragma once

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

// One record to set or remove.
struct record_change {
  int32_t key;
  char *value; // owned; nullptr removes the record
};

// A list of record_change, which frees their values.
GArray *new_change_list();

// The production date's value that stands for the current time, in UTC,
// in any case.
inline constexpr char NOW[] = "now";

// Adds the changes that NAME=VALUE (or, when `value` is null, the removal
// of NAME) asks for: NAME is a field name, ignoring ASCII case, or a key of
// plain digits. Returns nullptr, or why the operand is refused (owned by the
// caller); nothing is added then. Refused: a value the reader would not
// read back as itself (value_fault), one holding a control byte, and one
// that kelvaron_check would call an error of its field
// (append_record_value_error); a removal never is.
char *add_changes(GArray *changes, const char *name, const char *value);

// Why `value` is refused for a control byte (below 0x20, or 0x7f), which
// would break the lines and columns kelvaron_info prints: the first one and
// its position, from 1; or nullptr. Owned by the caller.
char *control_byte_fault(std::string_view value);

// Told of a line: its number, from 1, its text without its line end, and
// why it is refused or skipped.
using line_refused = void (*)(void *context, size_t number,
                              std::string_view line, const char *reason);

// Where add_line_changes tells of what it does not set.
struct line_reports {
  line_refused refused; // a line refused
  line_refused skipped; // a value that sets nothing
  void *context;
};

// What add_line_changes read.
struct lines_read {
  bool accepted; // no line was refused
  size_t lines;  // NAME=VALUE lines, the refused and skipped ones too
};

// Adds the changes of `lines`, NAME=VALUE lines as kelvaron_info -o keyvalue
// prints them, in order; each line ends in LF or CR LF, the last one may
// end in neither. An empty line and a comment line (from '#') are skipped,
// as is a UTF-8 byte-order mark at the very start, which a spreadsheet
// writes before a CSV. An empty value, and the production date's
// "<INVALID>", are what kelvaron_info prints for a field without a record:
// they set nothing (the name must still be one), and are reported as
// skipped. Reports every line refused.
lines_read add_line_changes(GArray *changes, std::string_view lines,
                            const line_reports &reports);

// A line that the reader accepted as a record.
struct accepted_line {
  size_t offset;
  size_t length;       // with its CR LF
  size_t value_offset; // where its value starts, from offset
  int32_t key;
};

// Where the reader's rules find the records in a file's bytes.
struct accepted_lines {
  GArray *lines = nullptr; // of accepted_line, in file order
  size_t insert_at = 0;    // after the last CR LF the reader took
};

// The accepted lines of `bytes`, the whole file as read, past any NUL.
accepted_lines find_accepted_lines(std::string_view bytes);
void clear_accepted_lines(accepted_lines &found);

// A record whose value changes: old and new value, either null for none.
struct record_diff {
  int32_t key;
  char *old_value;
  char *new_value;
};

// A list of record_diff, which frees their values.
GArray *new_diff_list();

// The new bytes of the file `bytes`, whose accepted lines are `found`, with
// `changes` applied in order (the last for a key wins): a record that is
// set replaces the last accepted line of its key, and the earlier ones go;
// a new record goes where the reader will take it, before any ignored tail;
// a removed record loses every accepted line. The diffs, one per record
// whose value changes, in key order, go to `diffs` (a list from
// new_diff_list).
GString *apply_changes(std::string_view bytes, const accepted_lines &found,
                       const GArray *changes, GArray *diffs);

// The diffs of the records of the file `before` and those of `after`, one
// per key whose value differs, in key order, to `diffs`.
void diff_records(std::string_view before, std::string_view after,
                  GArray *diffs);

// `bytes` with every line end made a CR LF: each lone LF and each lone CR
// before the first NUL ends a line too. The NUL and what follows it stay,
// so that a check of the result still tells of them.
GString *with_crlf_line_ends(std::string_view bytes);

// The repaired file: every line one the reader takes, no key twice. Each
// record of `text` (the file `bytes`, or with_crlf_line_ends of it), with
// the value the reader takes (its last accepted line's) and its key in
// plain digits, at the place of that last line; every other byte goes.
// `changes` apply as in apply_changes, new records at the end. The diffs
// compare the records of `bytes` with the result's.
GString *repair_records(std::string_view bytes, std::string_view text,
                        const GArray *changes, GArray *diffs);
