// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
#include "fields.h"

#include <string.h>

#include <algorithm>
#include <initializer_list>
#include <string_view>

namespace {

// Indexed by output_fmt.
constexpr std::array<const char *, 4> output_fmt_names = {"raw", "keyvalue",
                                                          "standard", "full"};

// Least widths, not limits: a longer text is written whole and pushes the rest of its line to the
// right.
constexpr size_t NAME_WIDTH = 15;
constexpr size_t VALUE_WIDTH = 20;

// Appends all pieces at once: formatting is most of what a call costs, so
// fields are laid out by hand rather than through printf.
void append_all(field_output &output,
                std::initializer_list<std::string_view> pieces) {
  size_t length = 0;
  for (std::string_view piece : pieces)
    length += piece.size();
  // The one byte more is for the NUL, which `length` never counts.
  const size_t needed = output.length + length + 1;
  if (needed > output.capacity) {
    // At least doubling keeps repeated appends from reallocating each time: with 1000 bytes held
    // and 40 to add, 1041 exceeds 1024, so the capacity becomes 2048.
    output.capacity = std::max(needed, 2 * output.capacity);
    if (output.grown) {
      // Released first, because g_realloc may free the old block, which `grown` must not free
      // again. For the same reason no piece may point into that block.
      output.grown.reset(static_cast<char *>(
          g_realloc(output.grown.release(), output.capacity)));
    } else {
      output.grown.reset(
          static_cast<char *>(g_realloc(nullptr, output.capacity)));
      // Only the first growth copies out of `room`; the NUL is left behind, since a new one is
      // written after the pieces.
      memcpy(output.grown.get(), output.room, output.length);
    }
  }
  char *out = (output.grown ? output.grown.get() : output.room) + output.length;
  for (std::string_view piece : pieces) {
    memcpy(out, piece.data(), piece.size());
    out += piece.size();
  }
  *out = '\0';
  output.length += length;
}

// ASCII's lower case of `byte`, and nothing else changed, as g_ascii_tolower.
constexpr char ascii_lower(char byte) {
  // Setting bit 0x20 turns 'M' (0x4D) into 'm' (0x6D).
  return byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte | 0x20) : byte;
}

// Whether `name` equals `wanted`, ignoring ASCII case, as
// g_ascii_strcasecmp tells it. Compared here: the call would bind another
// function at start-up (the start-up rule, in kelvaron_info.cpp).
bool same_name(const char *name, const char *wanted) {
  for (;; ++name, ++wanted) {
    const char byte = ascii_lower(*name);
    if (byte != ascii_lower(*wanted))
      return false;
    // Reached only when both bytes are equal, so both names end here; "MA" against "MAC" has
    // already failed on NUL against 'c'.
    if (byte == '\0')
      return true;
  }
}

// The spaces that pad `text` to `width`, as "%*s" would.
std::string_view padding(std::string_view text, size_t width) {
  static constexpr char spaces[] = "                    ";
  static_assert(sizeof spaces - 1 >= NAME_WIDTH &&
                sizeof spaces - 1 >= VALUE_WIDTH);
  // "MAC" at width 15 gets 12 spaces. The comparison keeps the unsigned subtraction from wrapping
  // for a text wider than its column.
  return {spaces, text.size() < width ? width - text.size() : 0};
}

} // namespace

bool output_fmt_from_name(const char *name, output_fmt *fmt) {
  for (size_t i = 0; i < output_fmt_names.size(); ++i) {
    if (same_name(name, output_fmt_names[i])) {
      *fmt = static_cast<output_fmt>(i);
      return true;
    }
  }
  return false;
}

const field_def *find_field(const char *name) {
  for (const field_def &row : field_defs) {
    if (same_name(name, row.name.data()))
      return &row;
  }
  return nullptr;
}

const field_def &production_date_row() {
  for (const field_def &row : field_defs) {
    if (row.kind == field_kind::production_date)
      return row;
  }
  g_assert_not_reached();
}

const field_def *field_of_key(int32_t key) {
  for (const field_def &row : field_defs) {
    // The kind is tested too, since a composed row's -1 is no record key and must not match a
    // `key` of -1.
    if (row.kind == field_kind::record && row.key == key)
      return &row;
  }
  for (const date_component &component : date_keys) {
    if (component.key >= 0 && component.key == key)
      return &production_date_row();
  }
  return nullptr;
}

char *field_names(const char *last_join) {
  GString *names = g_string_new(nullptr);
  for (size_t i = 0; i < field_defs.size(); ++i) {
    // With four names, the second and third follow ", " and the fourth follows `last_join`; a
    // single name would get neither.
    if (i > 0)
      g_string_append(names, i + 1 < field_defs.size() ? ", " : last_join);
    g_string_append(names, field_defs[i].name.data());
  }
  return g_string_free(names, FALSE);
}

std::string_view resolve_field(const field_def &row, const entry_table &table) {
  switch (row.kind) {
  case field_kind::record: {
    const kelvaron_entry *entry = find_entry(table, row.key);
    if (entry == nullptr)
      return "";
    // A view of the entry's own bytes, not a copy, so it must not outlive them.
    return {entry->value, entry->length};
  }
  case field_kind::production_date: {
    if (row.format == nullptr)
      g_assert_not_reached();
    const std::string_view value = row.format(row, table);
    // The hook's null view becomes an empty text with a valid pointer, which append_all can hand
    // to memcpy.
    return value.data() != nullptr ? value : "";
  }
  }
  g_assert_not_reached();
}

void render_field(const field_def &row, std::string_view value, output_fmt fmt,
                  field_output &output) {
  const std::string_view name = row.name;
  switch (fmt) {
  case OUTPUT_FMT_RAW:
    // The separator goes before every value but the first, so none trails the last.
    append_all(
        output,
        {output.rendered > 0 ? RAW_SEPARATOR : std::string_view(""), value});
    break;
  case OUTPUT_FMT_KEYVALUE:
    append_all(output, {name, "=", value, "\n"});
    break;
  case OUTPUT_FMT_STANDARD: // "%15s: %-20s\n"
    append_all(output, {padding(name, NAME_WIDTH), name, ": ", value,
                        padding(value, VALUE_WIDTH), "\n"});
    break;
  case OUTPUT_FMT_FULL: // "%15s: %-20s (%s)\n"
    append_all(output,
               {padding(name, NAME_WIDTH), name, ": ", value,
                padding(value, VALUE_WIDTH), " (", row.description, ")\n"});
    break;
  }
  // Counts empty values as well, so in the raw format an empty first value still puts a separator
  // before the second.
  ++output.rendered;
}
