// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
// Random changes to random file bytes: the input's head says the changes,
// its rest is the file. After apply_changes the reader must find exactly
// the changed values for the changed keys and the same values for every
// other key, the diffs must say so, and every byte outside the changed
// lines must stay (the rule in tests/edit_check.h).
#include "edit_check.h"
#include "record_edit.h"
#include "seal.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// Takes the next `count` bytes of `input`, fewer at its end.
std::string_view take(std::string_view &input, size_t count) {
  const std::string_view taken = input.substr(0, count);
  input.remove_prefix(taken.size());
  return taken;
}

uint8_t take_byte(std::string_view &input) {
  const std::string_view taken = take(input, 1);
  return taken.empty() ? 0 : static_cast<uint8_t>(taken[0]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view input(reinterpret_cast<const char *>(data), size);
  GArray *changes = new_change_list();
  // Up to 7 changes, each a key byte pair (mostly the low keys, which the
  // file bytes hit), a length byte whose top bit removes, and the value.
  const int count = take_byte(input) % 8;
  for (int i = 0; i < count; ++i) {
    const int high = take_byte(input);
    const int key =
        ((high & 1) << 8 | take_byte(input)) % (MAX_KELVARON_KEY + 1);
    const uint8_t length = take_byte(input);
    const std::string key_text = std::to_string(key);
    if ((length & 0x80) != 0) {
      // Every removal is taken but the seal's, which --unseal makes.
      char *reason = add_changes(changes, key_text.c_str(), nullptr);
      if ((reason != nullptr) != (key == SEAL_KEY))
        abort();
      g_free(reason);
      continue;
    }
    std::string value(take(input, length % 16));
    // A value the reader cannot read back is refused, and adds nothing.
    const guint had = changes->len;
    if (char *reason = add_changes(changes, key_text.c_str(), value.c_str())) {
      if (changes->len != had)
        abort();
      g_free(reason);
    }
  }
  const std::string_view bytes = input;
  GArray *diffs = new_diff_list();
  const std::string after = edited(bytes, changes, diffs);
  const record_map before_records = read_records_of(bytes);
  const record_map after_records = read_records_of(after);
  if (after_records != changed_records(before_records, changes) ||
      !diffs_match(diffs, before_records, after_records) ||
      without_lines(after, changed_keys(changes)) !=
          without_lines(bytes, changed_keys(changes)))
    abort();
  g_array_free(diffs, TRUE);
  g_array_free(changes, TRUE);
  return 0;
}
