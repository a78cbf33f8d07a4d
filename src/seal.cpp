// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
#include "seal.h"

#include "quote.h"
#include "record_edit.h"
#include "replace/names.h"
#include "replace/target.h"

#include <errno.h>
#include <sys/stat.h>

#include <string.h>

#include <algorithm>
#include <string_view>

namespace {

// The seal's key in digits, which its tag holds too.
constexpr std::string_view SEAL_KEY_DIGITS = "256";
static_assert(SEAL_KEY == 256 &&
              SEAL_TAG.find(SEAL_KEY_DIGITS) != std::string_view::npos);

bool is_lower_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Whether `text` is a seal's form and nothing else.
bool is_seal_form(std::string_view text) {
  if (text.size() != SEAL_VALUE_LENGTH || !text.starts_with(SEAL_TAG))
    return false;
  // No substr, here or below: its range check would need the C++ library.
  for (const char c :
       std::string_view(text.data() + SEAL_TAG.size(), SEAL_DIGEST_DIGITS)) {
    if (!is_lower_hex(c))
      return false;
  }
  return true;
}

void ignore_line(void *, std::string_view, const line_reading &) {}
void ignore_end(void *, std::string_view, bool) {}

void find_seal_in_line(void *found, std::string_view text,
                       const line_reading &reading) {
  *static_cast<bool *>(found) |= line_bears_seal(text, reading);
}
void find_seal_in_end(void *found, std::string_view ignored, bool) {
  *static_cast<bool *>(found) |= bears_seal(ignored);
}

// The records the reader takes of `bytes`, or null for none, telling
// `observer` of each line.
entry_table *records_of(std::string_view bytes,
                        const read_observer &observer = {nullptr, ignore_line,
                                                         ignore_end}) {
  GError *error = nullptr;
  entry_table *table = parse_kelvaron_bytes(bytes, observer, &error);
  g_clear_error(&error);
  return table;
}

const kelvaron_entry *seal_entry(const entry_table *table) {
  return table != nullptr ? find_entry(*table, SEAL_KEY) : nullptr;
}

} // namespace

const char *seal_state_name(seal_state state) {
  switch (state) {
  case seal_state::none:
    return "none";
  case seal_state::ok:
    return "ok";
  case seal_state::mismatch:
  case seal_state::not_a_seal:
    break;
  }
  return "mismatch";
}

namespace {

// The seal of `table` into `seal`, NUL-terminated. The records are written
// out whole, on the stack where they fit, then digested in one call:
// GLib's incremental checksum would bind four functions at start-up to
// this one's one.
void write_seal(const entry_table *table, char (&seal)[SEAL_VALUE_LENGTH + 1]) {
  const auto records = [table](const auto &use) {
    for (size_t key = 0; table != nullptr && key < table->used_slots; ++key) {
      const kelvaron_entry *entry = table->slots[key];
      if (entry != nullptr && entry->key != SEAL_KEY)
        use(*entry);
    }
  };
  size_t size = 0;
  records([&size](const kelvaron_entry &entry) {
    size += MAX_NUMBER_SIZE<int32_t> + 4 + entry.length;
  });
  char block[2048];
  block[0] = '\0'; // read by no one: for the compiler, which cannot tell
  char *text =
      size <= sizeof block ? block : static_cast<char *>(g_malloc(size));
  char *end = text;
  records([&end](const kelvaron_entry &entry) {
    end = write_number(end, entry.key);
    end = write_text(end, "\t:");
    end = write_text(end, {entry.value, entry.length});
    end = write_text(end, "\r\n");
  });
  char *digest = g_compute_checksum_for_data(
      G_CHECKSUM_SHA256, reinterpret_cast<const guchar *>(text),
      static_cast<gsize>(end - text));
  memcpy(write_text(seal, SEAL_TAG), digest, SEAL_DIGEST_DIGITS + 1);
  g_free(digest);
  if (text != block)
    g_free(text);
}

} // namespace

char *seal_of(const entry_table *table) {
  char seal[SEAL_VALUE_LENGTH + 1];
  write_seal(table, seal);
  return g_strdup(seal);
}

bool holds_seal_form(std::string_view text) {
  for (size_t at = text.find(SEAL_TAG); at != std::string_view::npos;
       at = text.find(SEAL_TAG, at + 1)) {
    if (is_seal_form(
            {text.data() + at, std::min(SEAL_VALUE_LENGTH, text.size() - at)}))
      return true;
  }
  return false;
}

bool bears_seal(std::string_view text) {
  const size_t separator = text.find("\t:");
  // The key is read where the separator ends it, as parse_number needs.
  return (separator != std::string_view::npos &&
          parse_number({text.data(), separator}) == SEAL_KEY) ||
         holds_seal_form(text);
}

bool line_holds_seal(std::string_view text, const line_reading &reading) {
  // The seal's own line is judged as the record it is.
  if (reading.kind == line_kind::record && reading.key == SEAL_KEY)
    return false;
  if (text.size() >= SEAL_VALUE_LENGTH && holds_seal_form(text))
    return true;
  // A record's key is the table's; a line dropped for its key reads as
  // another; one without a separator has none.
  return reading.kind == line_kind::several_separators &&
         parse_number({text.data(),
                       static_cast<size_t>(reading.separator - text.data())}) ==
             SEAL_KEY;
}

seal_state judge_seal(const entry_table *table, bool seal_form_found) {
  const kelvaron_entry *seal = seal_entry(table);
  if (seal == nullptr)
    return seal_form_found ? seal_state::mismatch : seal_state::none;
  const std::string_view value(seal->value, seal->length);
  // A value that matches has the form; only one that does not is read for
  // it.
  char expected[SEAL_VALUE_LENGTH + 1];
  write_seal(table, expected);
  if (value == expected)
    return seal_state::ok;
  return is_seal_form(value) ? seal_state::mismatch : seal_state::not_a_seal;
}

seal_state judge_seal_bytes(std::string_view bytes) {
  // A seal's form and every line of the seal's key hold the digits: an
  // unsealed file is told without a second reading.
  if (bytes.find(SEAL_KEY_DIGITS) == std::string_view::npos)
    return seal_state::none;
  bool found = false;
  entry_table_ptr table(
      records_of(bytes, {&found, find_seal_in_line, find_seal_in_end}));
  return judge_seal(table.get(), seal_entry(table.get()) == nullptr &&
                                     (found || holds_seal_form(bytes)));
}

GString *with_true_seal(std::string_view bytes, GArray *diffs) {
  entry_table_ptr table(records_of(bytes));
  GArray *changes = new_change_list();
  const record_change change{SEAL_KEY, seal_of(table.get())};
  g_array_append_val(changes, change);
  accepted_lines found = find_accepted_lines(bytes);
  GArray *own_diffs = diffs == nullptr ? new_diff_list() : nullptr;
  GString *sealed = apply_changes(bytes, found, changes,
                                  diffs != nullptr ? diffs : own_diffs);
  if (own_diffs != nullptr)
    g_array_free(own_diffs, TRUE);
  clear_accepted_lines(found);
  g_array_free(changes, TRUE);
  return sealed;
}

char *seal_change_fault(int32_t key, const char *value) {
  if (key == SEAL_KEY)
    return g_strdup_printf("key %d is the seal's: %s", SEAL_KEY,
                           value != nullptr
                               ? "--seal writes it (--reseal, when it does "
                                 "not match the records)"
                               : "--unseal removes it");
  if (value != nullptr && holds_seal_form(value))
    return g_strdup_printf("a value that holds a seal (%s and %zu hex digits) "
                           "would read as the seal out of place",
                           SEAL_TAG.data(), SEAL_DIGEST_DIGITS);
  return nullptr;
}

namespace {

bool is_false(seal_state state) {
  return state == seal_state::mismatch || state == seal_state::not_a_seal;
}

} // namespace

const char *seal_write_refusal(seal_state state, seal_request request,
                               bool brings_records) {
  if (request == seal_request::reseal || request == seal_request::unseal)
    return nullptr;
  if (state == seal_state::not_a_seal && request == seal_request::seal)
    return "key 256 holds something that is not a seal; kelvaron_check "
           "shows it, and --reseal puts a seal of the records in its place";
  if (is_false(state))
    return "the file's seal does not match its records: they changed since "
           "it was sealed. kelvaron_check shows it; -u puts the previous "
           "version back if its seal holds; --reseal seals the records as "
           "they are";
  if (state == seal_state::ok && brings_records)
    return "--crlf on a sealed file takes in records that its seal does not "
           "cover: give --reseal to seal them too";
  return nullptr;
}

bool seals_result(seal_state state, seal_request request) {
  switch (request) {
  case seal_request::keep:
    return state == seal_state::ok;
  case seal_request::seal:
  case seal_request::reseal:
    return true;
  case seal_request::unseal:
    break;
  }
  return false;
}

const char *undo_seal_refusal(seal_state state) {
  if (!is_false(state))
    return nullptr;
  return "the previous version's seal does not match its records: it changed "
         "since it was sealed, and putting it back would not give a whole "
         "file. kelvaron_check --previous tells of it";
}

namespace {

// The seal state of the file at `path`, read whole: a regular file of at
// most the reader's size.
const char *seal_state_of_file(const char *path) {
  struct stat info;
  if (lstat(path, &info) != 0)
    return errno == ENOENT ? "none" : "unreadable";
  if (!S_ISREG(info.st_mode) ||
      static_cast<size_t>(info.st_size) > MAX_KELVARON_FILE_SIZE)
    return "unreadable";
  g_autofree char *bytes = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path, &bytes, &length, nullptr))
    return "unreadable";
  return seal_state_name(judge_seal_bytes({bytes, length}));
}

} // namespace

const char *previous_seal_state(const char *path) {
  update_target target;
  update_target previous;
  const char *state = "none";
  GError *error = nullptr;
  if (!resolve_update_target(path, target, &error))
    state = "unreadable";
  else if (previous_version_target(target, previous, &error))
    state = seal_state_of_file(previous.path);
  g_clear_error(&error);
  clear_update_target(previous);
  clear_update_target(target);
  return state;
}
