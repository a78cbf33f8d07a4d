// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
#include "check_report.h"

#include "fields.h"
#include "kelvaron_file.h"
#include "quote.h"

#include <string_view>

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// Through a buffer of digits rather than printf, whose parsing would cost
// more than a record's line.
void append_decimal(GString *out, size_t number) {
  char digits[24];
  char *start = digits + sizeof digits;
  do {
    *--start = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number != 0);
  g_string_append_len(out, start, digits + sizeof digits - start);
}

void append_view(GString *out, std::string_view text) {
  g_string_append_len(out, text.data(), static_cast<gssize>(text.size()));
}

// The code point of the well-formed UTF-8 sequence at `at`, which it steps
// past, or -1 when the bytes there are none (Unicode's table 3-7: no
// overlong form, no surrogate, nothing above U+10FFFF).
int32_t next_code_point(const unsigned char *&at, const unsigned char *end) {
  const unsigned char lead = *at;
  int need = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  int32_t code = lead;
  if (lead >= 0xc2 && lead <= 0xdf) {
    need = 1;
    code = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    need = 2;
    code = lead & 0x0f;
    low = lead == 0xe0 ? 0xa0 : 0x80;
    high = lead == 0xed ? 0x9f : 0xbf;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    need = 3;
    code = lead & 0x07;
    low = lead == 0xf0 ? 0x90 : 0x80;
    high = lead == 0xf4 ? 0x8f : 0xbf;
  } else if (lead >= 0x80) {
    return -1;
  }
  if (end - at <= need)
    return -1;
  for (int i = 1; i <= need; ++i) {
    const unsigned char next = at[i];
    if (next < low || next > high)
      return -1;
    code = code << 6 | (next & 0x3f);
    low = 0x80;
    high = 0xbf;
  }
  at += need + 1;
  return code;
}

void append_u_escape(GString *out, int32_t unit) {
  const char escape[] = {'\\',
                         'u',
                         hex_digits[unit >> 12 & 0xf],
                         hex_digits[unit >> 8 & 0xf],
                         hex_digits[unit >> 4 & 0xf],
                         hex_digits[unit & 0xf]};
  g_string_append_len(out, escape, sizeof escape);
}

// Appends `text` as the characters of a JSON string, in ASCII: printable
// runs as they are, the rest escaped. False, with part of it appended, when
// `text` is not valid UTF-8.
bool append_json_characters(GString *out, std::string_view text) {
  const auto *at = reinterpret_cast<const unsigned char *>(text.data());
  const unsigned char *const end = at + text.size();
  const unsigned char *run = at;
  while (at < end) {
    const unsigned char byte = *at;
    if (byte >= 0x20 && byte < 0x7f && byte != '"' && byte != '\\') {
      ++at;
      continue;
    }
    g_string_append_len(out, reinterpret_cast<const char *>(run), at - run);
    if (byte == '"' || byte == '\\') {
      const char escape[] = {'\\', static_cast<char>(byte)};
      g_string_append_len(out, escape, sizeof escape);
      ++at;
    } else if (byte == '\n') {
      g_string_append_len(out, "\\n", 2);
      ++at;
    } else {
      const int32_t code = next_code_point(at, end);
      if (code < 0)
        return false;
      if (code > 0xffff) { // as a UTF-16 surrogate pair
        append_u_escape(out, 0xd800 + ((code - 0x10000) >> 10));
        append_u_escape(out, 0xdc00 + ((code - 0x10000) & 0x3ff));
      } else {
        append_u_escape(out, code);
      }
    }
    run = at;
  }
  g_string_append_len(out, reinterpret_cast<const char *>(run), end - run);
  return true;
}

// `"NAME":"TEXT"`, or `"NAME":null,"NAME_hex":"BYTES"` when `text` is not
// valid UTF-8: a text member is only ever exact.
void append_json_text(GString *out, const char *name, std::string_view text) {
  const gsize mark = out->len;
  g_string_append_c(out, '"');
  g_string_append(out, name);
  g_string_append_len(out, "\":\"", 3);
  if (append_json_characters(out, text)) {
    g_string_append_c(out, '"');
    return;
  }
  g_string_truncate(out, mark);
  g_string_append_c(out, '"');
  g_string_append(out, name);
  g_string_append_len(out, "\":null,\"", 8);
  g_string_append(out, name);
  g_string_append_len(out, "_hex\":\"", 7);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const char digits[] = {hex_digits[byte >> 4], hex_digits[byte & 0xf]};
    g_string_append_len(out, digits, sizeof digits);
  }
  g_string_append_c(out, '"');
}

std::string_view value_of(const kelvaron_entry &entry) {
  return {entry.value, entry.length};
}

std::string_view text_of(const finding &found) {
  return found.text != nullptr ? std::string_view(found.text)
                               : std::string_view();
}

const char *severity_name(severity level) {
  return level == severity::error ? "error" : "warning";
}

void append_json_records(GString *out, const check_result &result) {
  g_string_append(out, "\"records\":[");
  const char *separator = "\n";
  if (result.table != nullptr) {
    for (const kelvaron_entry *entry : result.table->slots) {
      if (entry == nullptr)
        continue;
      g_string_append(out, separator);
      separator = ",\n";
      g_string_append(out, "{\"key\":");
      append_decimal(out, static_cast<size_t>(entry->key));
      g_string_append(out, ",\"line\":");
      append_decimal(out, result.record_line[static_cast<size_t>(entry->key)]);
      g_string_append_c(out, ',');
      append_json_text(out, "value", value_of(*entry));
      g_string_append_c(out, '}');
    }
  }
  g_string_append(out, "],\n");
}

void append_json_fields(GString *out, const check_result &result) {
  g_string_append(out, "\"fields\":");
  if (result.table == nullptr) {
    g_string_append(out, "null,\n");
    return;
  }
  const char *separator = "{";
  for (const field_def &row : field_defs) {
    g_string_append(out, separator);
    separator = ",\n";
    g_string_append_c(out, '"');
    append_view(out, row.name);
    g_string_append(out, "\":{");
    append_json_text(out, "value", resolve_field(row, *result.table));
    g_string_append_c(out, '}');
  }
  g_string_append(out, "},\n");
}

void append_json_findings(GString *out, const check_result &result) {
  g_string_append(out, "\"findings\":[");
  const char *separator = "\n";
  for (guint i = 0; i < result.findings->len; ++i) {
    const finding &found = g_array_index(result.findings, finding, i);
    g_string_append(out, separator);
    separator = ",\n";
    g_string_append(out, "{\"line\":");
    if (found.line != 0)
      append_decimal(out, found.line);
    else
      g_string_append(out, "null");
    g_string_append(out, ",\"severity\":\"");
    g_string_append(out, severity_name(found.level));
    g_string_append(out, "\",\"field\":");
    if (found.field != NO_FIELD) {
      g_string_append_c(out, '"');
      append_view(out, field_defs[static_cast<size_t>(found.field)].name);
      g_string_append_c(out, '"');
    } else {
      g_string_append(out, "null");
    }
    g_string_append_c(out, ',');
    append_json_text(out, "text", text_of(found));
    g_string_append_c(out, '}');
  }
  g_string_append(out, "]}\n");
}

// A part of a list line: its TAB, then the text escaped.
void append_list_part(GString *out, std::string_view text) {
  g_string_append_c(out, '\t');
  append_escaped(out, text);
}

} // namespace

const char *worst_status_name(const check_result &result) {
  if (result.could_not_check)
    return "unreadable";
  const char *worst = "ok";
  for (guint i = 0; i < result.findings->len; ++i) {
    if (g_array_index(result.findings, finding, i).level == severity::error)
      return "error";
    worst = "warning";
  }
  return worst;
}

void append_check_json(GString *out, const check_result &result) {
  g_string_append(out, "{\"status\":\"");
  g_string_append(out, worst_status_name(result));
  g_string_append(out, "\",\n");
  append_json_records(out, result);
  append_json_fields(out, result);
  append_json_findings(out, result);
}

void append_check_list(GString *out, const check_result &result) {
  if (result.table != nullptr) {
    for (const kelvaron_entry *entry : result.table->slots) {
      if (entry == nullptr)
        continue;
      append_decimal(out, static_cast<size_t>(entry->key));
      append_list_part(out, value_of(*entry));
      g_string_append_c(out, '\n');
    }
    for (const field_def &row : field_defs) {
      g_string_append(out, "field");
      append_list_part(out, row.name);
      append_list_part(out, resolve_field(row, *result.table));
      g_string_append_c(out, '\n');
    }
  }
  for (guint i = 0; i < result.findings->len; ++i) {
    const finding &found = g_array_index(result.findings, finding, i);
    g_string_append(out, "finding\t");
    append_decimal(out, found.line);
    g_string_append_c(out, '\t');
    g_string_append(out, severity_name(found.level));
    append_list_part(out,
                     found.field != NO_FIELD
                         ? field_defs[static_cast<size_t>(found.field)].name
                         : std::string_view("-"));
    append_list_part(out, text_of(found));
    g_string_append_c(out, '\n');
  }
  g_string_append(out, "status\t");
  g_string_append(out, worst_status_name(result));
  g_string_append_c(out, '\n');
}
