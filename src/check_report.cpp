// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
#include "check_report.h"

#include "fields.h"
#include "kelvaron_file.h"
#include "quote.h"

#include "program.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string_view>

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// The pieces of a report are gathered in a block on the stack and handed on
// a block at a time, to the GString or straight to standard output: a call
// for each piece, or a string grown step by step, would cost more than the
// pieces.
struct report_writer {
  GString *out;               // null: standard output, through write(2)
  int write_errno = 0;        // of the first failed write
  GString *scratch = nullptr; // for append_escaped
  size_t used = 0;
  char block[4096];

  // The block is left as it is: only what has been written to it is read,
  // and clearing it would cost more than a report.
  // cppcheck-suppress uninitMemberVar
  explicit report_writer(GString *string) : out(string) {}
  report_writer(const report_writer &) = delete;
  report_writer &operator=(const report_writer &) = delete;
  ~report_writer() {
    if (scratch != nullptr)
      g_string_free(scratch, TRUE);
  }

  void hand_on(const char *data, size_t size) {
    if (out != nullptr) {
      g_string_append_len(out, data, static_cast<gssize>(size));
      return;
    }
    if (write_errno == 0)
      write_errno = write_all(data, size);
  }
  void flush() {
    hand_on(block, used);
    used = 0;
  }
  void text(std::string_view piece) {
    if (piece.size() > sizeof block - used) {
      flush();
      if (piece.size() > sizeof block) {
        hand_on(piece.data(), piece.size());
        return;
      }
    }
    memcpy(block + used, piece.data(), piece.size());
    used += piece.size();
  }
  void byte(char c) {
    if (used == sizeof block)
      flush();
    block[used++] = c;
  }
  // Through a buffer of digits rather than printf, whose parsing would cost
  // more than a record's line.
  void decimal(size_t number) {
    char digits[24];
    char *start = digits + sizeof digits;
    do {
      *--start = static_cast<char>('0' + number % 10);
      number /= 10;
    } while (number != 0);
    text({start, static_cast<size_t>(digits + sizeof digits - start)});
  }
};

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

void u_escape(report_writer &w, int32_t unit) {
  const char escape[] = {'\\',
                         'u',
                         hex_digits[unit >> 12 & 0xf],
                         hex_digits[unit >> 8 & 0xf],
                         hex_digits[unit >> 4 & 0xf],
                         hex_digits[unit & 0xf]};
  w.text({escape, sizeof escape});
}

bool valid_utf8(std::string_view text) {
  const auto *at = reinterpret_cast<const unsigned char *>(text.data());
  const unsigned char *const end = at + text.size();
  while (at < end) {
    if (*at < 0x80)
      ++at;
    else if (next_code_point(at, end) < 0)
      return false;
  }
  return true;
}

// Writes `text`, which is valid UTF-8, as the characters of a JSON string,
// in ASCII: printable runs as they are, the rest escaped.
void json_characters(report_writer &w, std::string_view text) {
  const auto *at = reinterpret_cast<const unsigned char *>(text.data());
  const unsigned char *const end = at + text.size();
  const unsigned char *run = at;
  while (at < end) {
    const unsigned char byte = *at;
    if (byte >= 0x20 && byte < 0x7f && byte != '"' && byte != '\\') {
      ++at;
      continue;
    }
    w.text(
        {reinterpret_cast<const char *>(run), static_cast<size_t>(at - run)});
    if (byte == '"' || byte == '\\') {
      w.byte('\\');
      w.byte(static_cast<char>(byte));
      ++at;
    } else if (byte == '\n') {
      w.text("\\n");
      ++at;
    } else {
      const int32_t code = next_code_point(at, end);
      if (code > 0xffff) { // as a UTF-16 surrogate pair
        u_escape(w, 0xd800 + ((code - 0x10000) >> 10));
        u_escape(w, 0xdc00 + ((code - 0x10000) & 0x3ff));
      } else {
        u_escape(w, code);
      }
    }
    run = at;
  }
  w.text({reinterpret_cast<const char *>(run), static_cast<size_t>(end - run)});
}

// `"NAME":"TEXT"`, or `"NAME":null,"NAME_hex":"BYTES"` when `text` is not
// valid UTF-8: a text member is only ever exact.
void json_text(report_writer &w, std::string_view name, std::string_view text) {
  w.byte('"');
  w.text(name);
  if (valid_utf8(text)) {
    w.text("\":\"");
    json_characters(w, text);
    w.byte('"');
    return;
  }
  w.text("\":null,\"");
  w.text(name);
  w.text("_hex\":\"");
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    w.byte(hex_digits[byte >> 4]);
    w.byte(hex_digits[byte & 0xf]);
  }
  w.byte('"');
}

// The worst of a check's findings.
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

std::string_view value_of(const kelvaron_entry &entry) {
  return {entry.value, entry.length};
}

std::string_view text_of(const finding &found) {
  return found.text != nullptr ? std::string_view(found.text)
                               : std::string_view();
}

std::string_view severity_name(severity level) {
  return level == severity::error ? "error" : "warning";
}

std::string_view field_name(const finding &found) {
  return field_defs[static_cast<size_t>(found.field)].name;
}

void json_records(report_writer &w, const check_result &result) {
  w.text("\"records\":[");
  std::string_view separator = "\n";
  if (result.table != nullptr) {
    for (const kelvaron_entry *entry : result.table->slots) {
      if (entry == nullptr)
        continue;
      w.text(separator);
      separator = ",\n";
      w.text("{\"key\":");
      w.decimal(static_cast<size_t>(entry->key));
      w.text(",\"line\":");
      w.decimal(result.record_line[static_cast<size_t>(entry->key)]);
      w.byte(',');
      json_text(w, "value", value_of(*entry));
      w.byte('}');
    }
  }
  w.text("],\n");
}

void json_fields(report_writer &w, const check_result &result) {
  w.text("\"fields\":");
  if (result.table == nullptr) {
    w.text("null,\n");
    return;
  }
  std::string_view separator = "{";
  for (const field_def &row : field_defs) {
    w.text(separator);
    separator = ",\n";
    w.byte('"');
    w.text(row.name);
    w.text("\":{");
    json_text(w, "value", resolve_field(row, *result.table));
    w.byte('}');
  }
  w.text("},\n");
}

void json_findings(report_writer &w, const check_result &result) {
  w.text("\"findings\":[");
  std::string_view separator = "\n";
  for (guint i = 0; i < result.findings->len; ++i) {
    const finding &found = g_array_index(result.findings, finding, i);
    w.text(separator);
    separator = ",\n";
    w.text("{\"line\":");
    if (found.line != 0)
      w.decimal(found.line);
    else
      w.text("null");
    w.text(",\"severity\":\"");
    w.text(severity_name(found.level));
    w.text("\",\"field\":");
    if (found.field != NO_FIELD) {
      w.byte('"');
      w.text(field_name(found));
      w.byte('"');
    } else {
      w.text("null");
    }
    w.byte(',');
    json_text(w, "text", text_of(found));
    w.byte('}');
  }
  w.text("]}\n");
}

// A part of a list line: its TAB, then the text escaped.
void list_part(report_writer &w, std::string_view text) {
  if (w.scratch == nullptr)
    w.scratch = g_string_new(nullptr);
  g_string_truncate(w.scratch, 0);
  append_escaped(w.scratch, text);
  w.byte('\t');
  w.text({w.scratch->str, w.scratch->len});
}

} // namespace

namespace {

void check_json(report_writer &w, const check_result &result) {
  w.text("{\"status\":\"");
  w.text(worst_status_name(result));
  w.text("\",\n\"seal\":\"");
  w.text(seal_state_name(result.seal));
  if (result.previous_seal != nullptr) {
    w.text("\",\n\"previous_seal\":\"");
    w.text(result.previous_seal);
  }
  w.text("\",\n");
  json_records(w, result);
  json_fields(w, result);
  json_findings(w, result);
  w.flush();
}

void check_list(report_writer &w, const check_result &result) {
  if (result.table != nullptr) {
    for (const kelvaron_entry *entry : result.table->slots) {
      if (entry == nullptr)
        continue;
      w.decimal(static_cast<size_t>(entry->key));
      list_part(w, value_of(*entry));
      w.byte('\n');
    }
    for (const field_def &row : field_defs) {
      w.text("field");
      list_part(w, row.name);
      list_part(w, resolve_field(row, *result.table));
      w.byte('\n');
    }
  }
  for (guint i = 0; i < result.findings->len; ++i) {
    const finding &found = g_array_index(result.findings, finding, i);
    w.text("finding\t");
    w.decimal(found.line);
    w.byte('\t');
    w.text(severity_name(found.level));
    list_part(w, found.field != NO_FIELD ? field_name(found) : "-");
    list_part(w, text_of(found));
    w.byte('\n');
  }
  w.text("seal\t");
  w.text(seal_state_name(result.seal));
  w.byte('\n');
  if (result.previous_seal != nullptr) {
    w.text("previous_seal\t");
    w.text(result.previous_seal);
    w.byte('\n');
  }
  w.text("status\t");
  w.text(worst_status_name(result));
  w.byte('\n');
  w.flush();
}

} // namespace

int print_check_report(report_form form, const check_result &result) {
  // A report is ASCII, which g_print writes unchanged in the character
  // sets charset_keeps_ascii names: there the bytes go straight out, a
  // block at a time, and elsewhere through g_print.
  const bool direct = charset_keeps_ascii();
  GString *out = direct ? nullptr : g_string_new(nullptr);
  report_writer w(out);
  if (form == report_form::json)
    check_json(w, result);
  else
    check_list(w, result);
  if (direct)
    return w.write_errno;
  g_print("%s", out->str);
  g_string_free(out, TRUE);
  return stdout_write_errno();
}
