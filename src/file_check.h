// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
//
// Checking a factory data file: what the loader's rules do with each of its
// lines, and whether each field kelvaron_info shows is present and valid.
#pragma once

#include "kelvaron_file.h"
#include "seal.h"

#include <glib.h>

#include <array>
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
  seal_mismatch,    // a seal that does not match the records, or is none
  seal_missing,     // no seal, where one is required
  date_no_day,      // a date that is no real day
  value_bytes,      // a value holding bytes that show as something else
  value_blanks,     // a value with leading or trailing blanks
  mac_address,      // an address no card has: zero, broadcast, multicast
  mac_form,         // a MAC in no common notation, or in the bare one
  unshown,          // how many findings past a limit are not listed
};

// The field of a finding that is about no field.
inline constexpr int16_t NO_FIELD = -1;

// 16 bytes on the unit: GArray divides by the element's size at every
// append, and the unit's division is quick only by a power of two.
struct finding {
  size_t line = 0; // where its record starts, counted by LF; 0: no line
  severity level = severity::error;
  finding_kind kind = finding_kind::unreadable;
  int16_t field = NO_FIELD; // index into field_defs for a field finding
  // Printable ASCII, quoted bytes escaped, in the result's texts; none when
  // texts are omitted.
  const char *text = nullptr;
  size_t text_length = 0; // of text, without its NUL
};
static_assert(sizeof(void *) != 4 || sizeof(finding) == 16);

struct check_result {
  GArray *findings;     // of finding, in file order
  GString *texts;       // the findings' texts, each ended by its NUL
  bool could_not_check; // the file could not be read
  entry_table *table;   // the records the reader took; null when it failed
  // The line each record in the table starts on; 0 for a key it lacks.
  std::array<size_t, MAX_KELVARON_KEY + 1> record_line;
  seal_state seal; // of the records the reader took
  // The previous version's seal, as kelvaron_check --previous names it;
  // null when not asked.
  const char *previous_seal;
};

// Whether findings get their texts: a run that wants only the verdict
// formats nothing.
enum class finding_texts : uint8_t { written, omitted };

// Whether a file without a seal is an error, as the factory line asks.
enum class seal_rule : uint8_t { optional, required };

// Checks the file at `path`. The caller frees the result with
// free_check_result.
check_result *check_kelvaron_file(const char *path,
                                  finding_texts texts = finding_texts::written,
                                  seal_rule seal = seal_rule::optional);
// The same over `bytes`, the whole file as read.
check_result *
check_kelvaron_bytes(std::string_view bytes,
                     finding_texts texts = finding_texts::written);
void free_check_result(check_result *result);

// Whether the finding is about how a line is written (its line end, a
// line dropped, a key given again or not in plain digits, bytes ignored),
// rather than about the file as a whole or a field's value.
bool is_line_finding(const finding &found);

// Appends each finding as a line, "PATH:LINE: LEVEL: TEXT", or "PATH: LEVEL:
// TEXT" where no line applies; the path's bytes that are not printable
// ASCII are escaped as in a quote, so that no file name forges a line.
// The findings need their texts: a result checked with them omitted is
// refused with a GLib critical, and nothing is appended.
void append_findings(GString *out, const char *path,
                     const check_result &result);

// The error that kelvaron_check reports of a field when record `key` holds
// `value`, whatever the other records hold: a field's record that is empty,
// a date component's that reads outside its range. Appends the checker's
// own text of it to `out` and returns true; returns false when there is
// none. `value` must end in a NUL, as parse_number needs.
bool append_record_value_error(GString *out, int32_t key,
                               std::string_view value);

// What a writer does with a finding of the file it would write, where
// `field_changed` tells whether the change touches the finding's field.
enum class change_action : uint8_t { none, warn, refuse, refuse_strict };
// Refused: an error of a value the change writes. Warned of: a warning of
// one, which `strict` refuses (refuse_strict), as it refuses any field that
// the result leaves missing, empty or "<INVALID>".
change_action act_on_finding(const finding &found, bool field_changed,
                             bool strict);

// 0 when nothing but warnings was found, 1 when an error was, 2 when the
// file could not be checked.
int check_status(const check_result &result);
