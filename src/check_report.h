// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
//
// A check's result for programs to read: the records the reader took, the
// fields as kelvaron_info shows them, the findings, the seal's state and the
// worst status, as one JSON document or as tab-separated lines for a shell
// and awk. Both are printable ASCII whatever the file holds, so that GLib's
// conversion to the locale's character set (in g_print) leaves them as they
// are.
#pragma once

#include "file_check.h"

#include <glib.h>

#include <cstdint>

// The two forms of a report.
enum class report_form : uint8_t {
  // One JSON document (RFC 8259) and a line feed, an object of five
  // members:
  //   "status"    "ok" (no finding), "warning", "error", or "unreadable"
  //               when the file could not be checked
  //   "seal"      "none", "ok" or "mismatch", as seal_state_name names it
  // and, only where the result has it, a member after "seal":
  //   "previous_seal"  "ok", "mismatch", "none" or "unreadable"
  //   "records"   [{"key": N, "line": N, "value": TEXT}, ...] in key
  //               order, each record the reader took and the line it
  //               starts on
  //   "fields"    {"HWID": {"value": TEXT}, ...} as kelvaron_info shows
  //               them; null when the reader took nothing
  //   "findings"  [{"line": N or null, "severity": "error" or "warning",
  //                 "field": NAME or null, "text": TEXT}, ...] in file
  //               order
  // A TEXT that is not valid UTF-8 is null, and a member beside it, its
  // name with "_hex" after, holds its bytes in lowercase hex.
  json,
  // Lines, each ending in LF, their parts separated by TAB, every text
  // escaped as append_escaped escapes it:
  //   KEY VALUE                          each record, in key order
  //   field NAME VALUE                   each field, when the file was read
  //   finding LINE SEVERITY FIELD TEXT   LINE 0 and FIELD - for none
  //   seal STATE                         as in json
  //   previous_seal STATE                only where the result has it
  //   status STATUS                      last, as in json
  list,
};

// Writes the result to standard output, in `form`, with the bytes g_print
// would write; returns 0, or the errno of a failed write.
int print_check_report(report_form form, const check_result &result);
