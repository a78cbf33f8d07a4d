// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
//
// The seal: a record that holds a digest of the other records the reader
// takes, so that a change nobody made through the writer (a flipped bit, an
// editor, a copy from another unit) shows. Computed, found and judged here,
// for the checker, the writer and, through the checker, the fleet.
#pragma once

#include "kelvaron_file.h"

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

// The seal's key: the highest the reader takes, which no field uses, and
// which sorts after every record it covers.
inline constexpr int32_t SEAL_KEY = MAX_KELVARON_KEY;

// A seal's value: the algorithm's tag, then the digest in lowercase hex.
inline constexpr std::string_view SEAL_TAG = "sha256:";
inline constexpr size_t SEAL_DIGEST_DIGITS = 64;
inline constexpr size_t SEAL_VALUE_LENGTH =
    SEAL_TAG.size() + SEAL_DIGEST_DIGITS;

enum class seal_state : uint8_t {
  none,       // no seal record, and no seal anywhere else in the file
  ok,         // the seal matches the records
  mismatch,   // it does not; or a seal lies where the reader does not take
              // it as the file's (its line broken, or its key changed)
  not_a_seal, // the seal's key holds something that is not a seal
};

// "none", "ok" or "mismatch": a record that is not a seal vouches for
// nothing, and reports as a mismatch.
const char *seal_state_name(seal_state state);

// The seal of `table`'s records other than the seal (none when `table` is
// null): SEAL_TAG and the SHA-256 of each record, in ascending key order,
// as "KEY\t:VALUE\r\n" with the key in plain decimal. Owned by the caller.
char *seal_of(const entry_table *table);

// Whether `text` holds a seal's form (SEAL_TAG and its digits) anywhere.
bool holds_seal_form(std::string_view text);

// Whether `text`, a line the reader reads or the bytes after its last
// CR LF, bears a seal: its form, or a key that reads as the seal's. Where
// the reader takes no record under SEAL_KEY, such a line is the seal, its
// line end or separator changed, or a NUL byte cutting it short.
bool bears_seal(std::string_view text);

// The same of a line the reader read, which its rules made `reading`.
bool line_holds_seal(std::string_view text, const line_reading &reading);

// The same, where a line too short for a seal's form is looked at no
// further unless it was dropped with its key read: inline, so that a check
// of many lines pays a comparison for each.
inline bool line_bears_seal(std::string_view text,
                            const line_reading &reading) {
  return (text.size() >= SEAL_VALUE_LENGTH ||
          reading.kind == line_kind::several_separators) &&
         line_holds_seal(text, reading);
}

// The state of the seal of `table`, the records the reader took of a file
// whose seal form, where the reader takes none under SEAL_KEY, was found
// (`seal_form_found`) or not.
seal_state judge_seal(const entry_table *table, bool seal_form_found);

// The same of the whole file `bytes`: its lines, and its bytes past any
// NUL byte, searched for a seal when the reader takes none.
seal_state judge_seal_bytes(std::string_view bytes);

// `bytes` with its seal made that of its records: the seal record set, in
// place of the last line the reader takes of it, or after the last record.
// The seal's diff, where it changes, is appended to `diffs` (a list from
// new_diff_list) unless it is null.
GString *with_true_seal(std::string_view bytes, GArray *diffs = nullptr);

// Why NAME=VALUE (or the removal of NAME, when `value` is null) of record
// `key` is refused for the seal: the seal's key is written by --seal and
// --unseal only, and a seal's form under another key would read as a seal
// out of place. Nullptr when it is not; else owned by the caller.
char *seal_change_fault(int32_t key, const char *value);

// What a write asks of the seal: keep it true where it is (every write),
// add or update it (--seal), accept the records as they are (--reseal), or
// remove it (--unseal).
enum class seal_request : uint8_t { keep, seal, reseal, unseal };

// Why a write that asks `request` of a file whose seal is `state` is
// refused, or nullptr: a seal that does not match is carried over by no
// write but one that accepts or removes it, and --crlf (`brings_records`)
// takes in records that a true seal does not cover.
const char *seal_write_refusal(seal_state state, seal_request request,
                               bool brings_records);

// Whether the written file gets a true seal.
bool seals_result(seal_state state, seal_request request);

// Why an undo to a previous version whose seal is `state` is refused, or
// nullptr: an undo is the remedy, judged by the seal of what it puts back.
const char *undo_seal_refusal(seal_state state);

// The seal of the previous version that kelvaron_set keeps of the file at
// `path`, so that a technician knows whether -u gives a whole file back:
// "ok", "mismatch", "none" (no seal, or no previous version) or
// "unreadable" (only its owner and root can read it).
const char *previous_seal_state(const char *path);
