// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
#include "file_check.h"

#include "fields.h"
#include "kelvaron_file.h"
#include "production_date.h"

#include <string.h>
#include <sys/stat.h>

#include <array>
#include <string_view>

namespace {

// Longer quotes are cut: a finding stays one readable line.
constexpr size_t MAX_QUOTE = 40;

// A file of 64 MiB could hold millions of dropped lines; past this many
// findings, the rest are only counted.
constexpr guint MAX_FINDINGS = 10000;

// `bytes` between single quotes, each byte that is not printable ASCII
// escaped as C writes it.
void append_quoted(GString *out, std::string_view bytes) {
  g_string_append_c(out, '\'');
  const size_t shown = bytes.size() > MAX_QUOTE ? MAX_QUOTE : bytes.size();
  for (size_t i = 0; i < shown; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    switch (byte) {
    case '\t':
      g_string_append(out, "\\t");
      break;
    case '\r':
      g_string_append(out, "\\r");
      break;
    case '\n':
      g_string_append(out, "\\n");
      break;
    case '\\':
    case '\'':
      g_string_append_c(out, '\\');
      g_string_append_c(out, static_cast<char>(byte));
      break;
    default:
      if (byte < 0x20 || byte > 0x7e)
        g_string_append_printf(out, "\\x%02x", byte);
      else
        g_string_append_c(out, static_cast<char>(byte));
    }
  }
  g_string_append_c(out, '\'');
  if (shown < bytes.size())
    g_string_append_printf(out, " (%zu bytes in all)", bytes.size());
}

bool plain_digits(std::string_view text) {
  if (text.empty())
    return false;
  for (char c : text) {
    if (!g_ascii_isdigit(c))
      return false;
  }
  return true;
}

size_t count_byte(std::string_view text, char byte) {
  size_t count = 0;
  for (char c : text)
    count += c == byte;
  return count;
}

size_t count_separators(std::string_view text) {
  size_t count = 0;
  for (size_t at = text.find("\t:"); at != std::string_view::npos;
       at = text.find("\t:", at + 2))
    ++count;
  return count;
}

// What the reading has seen so far.
struct check_state {
  GArray *findings;
  size_t next_line = 1; // the editor line the next record starts on
  size_t offset = 0;    // bytes read so far
  size_t crlf = 0;      // line ends
  size_t lone_lf = 0;   // LF without CR before it
  size_t lone_cr = 0;   // CR without LF after it
  std::array<size_t, MAX_KELVARON_KEY + 1> key_line{}; // 0: no record
  bool full = false;          // the lines' findings reached MAX_FINDINGS
  size_t unshown = 0;         // those found since
  bool unshown_error = false; // among them
  bool at_nul = false;        // a NUL byte ended the text
  size_t nul_line = 0;
  size_t nul_offset = 0;
};

// The key as the line writes it, before its first separator.
std::string_view key_text_of(std::string_view text,
                             const line_reading &reading) {
  return {text.data(), static_cast<size_t>(reading.separator - text.data())};
}

[[gnu::format(printf, 6, 7)]] void add(check_state &state, size_t line,
                                       severity level, finding_kind kind,
                                       int field, const char *format, ...) {
  if (state.full) {
    ++state.unshown;
    state.unshown_error |= level == severity::error;
    return;
  }
  va_list args;
  va_start(args, format);
  finding found{line, level, kind, field, g_strdup_vprintf(format, args)};
  va_end(args);
  g_array_append_val(state.findings, found);
}

void check_dropped(check_state &state, size_t line, std::string_view text,
                   const line_reading &reading) {
  switch (reading.kind) {
  case line_kind::no_separator: {
    g_autofree char *shown = quote_bytes(text);
    add(state, line, severity::error, finding_kind::dropped_line, -1,
        "line dropped: no TAB colon separator in %s", shown);
    break;
  }
  case line_kind::several_separators:
    add(state, line, severity::error, finding_kind::dropped_line, -1,
        "line dropped: %zu TAB colon separators, where a record has one",
        count_separators(text));
    break;
  case line_kind::key_out_of_range: {
    const std::string_view key_text = key_text_of(text, reading);
    g_autofree char *shown = quote_bytes(key_text);
    add(state, line, severity::error, finding_kind::dropped_line, -1,
        "line dropped: key %s reads as %" G_GINT64_FORMAT ", outside 0 to %d",
        shown, read_number(key_text), MAX_KELVARON_KEY);
    break;
  }
  case line_kind::empty:
  case line_kind::record:
    break;
  }
}

void check_record(check_state &state, size_t line, std::string_view text,
                  const line_reading &reading) {
  const auto key = static_cast<size_t>(reading.key);
  if (state.key_line[key] != 0)
    add(state, line, severity::warning, finding_kind::key_again, -1,
        "key %d given again: this line replaces line %zu", reading.key,
        state.key_line[key]);
  state.key_line[key] = line;
  const std::string_view key_text = key_text_of(text, reading);
  if (!plain_digits(key_text)) {
    g_autofree char *shown = quote_bytes(key_text);
    add(state, line, severity::warning, finding_kind::key_not_digits, -1,
        "key %s is not plain digits; it reads as %d", shown, reading.key);
  }
}

void on_line(void *context, std::string_view text,
             const line_reading &reading) {
  auto &state = *static_cast<check_state *>(context);
  state.full = state.findings->len >= MAX_FINDINGS;
  const size_t line = state.next_line;
  const size_t inner_lf = count_byte(text, '\n');
  state.lone_lf += inner_lf;
  state.lone_cr += count_byte(text, '\r');
  ++state.crlf;
  // In a record that is kept, an LF is part of its value; in a line that is
  // dropped, it is most likely why.
  if (inner_lf > 0 && reading.kind == line_kind::record)
    add(state, line, severity::warning, finding_kind::line_ends, -1,
        "the value holds an LF, which does not end a line: lines %zu to %zu "
        "are one record",
        line, line + inner_lf);
  else if (inner_lf > 0)
    add(state, line, severity::error, finding_kind::line_ends, -1,
        "LF without CR does not end a line, so lines %zu to %zu are one; "
        "the file needs CR LF",
        line, line + inner_lf);
  if (reading.kind == line_kind::record)
    check_record(state, line, text, reading);
  else
    check_dropped(state, line, text, reading);
  state.next_line += inner_lf + 1;
  state.offset += text.size() + 2;
}

void on_end(void *context, std::string_view ignored, bool at_nul) {
  auto &state = *static_cast<check_state *>(context);
  const size_t lf = count_byte(ignored, '\n');
  state.lone_lf += lf;
  state.lone_cr += count_byte(ignored, '\r');
  // A file without any CR LF is told so once, with its line ends.
  if (!ignored.empty() && state.crlf > 0)
    add(state, state.next_line, severity::error, finding_kind::ignored_tail, -1,
        "the %zu bytes after the last CR LF (from byte %zu) are ignored%s",
        ignored.size(), state.offset,
        lf > 0 ? "; their line ends are LF, and the file needs CR LF" : "");
  state.at_nul = at_nul;
  state.nul_line = state.next_line + lf;
  state.nul_offset = state.offset + ignored.size();
}

void check_line_ends(check_state &state) {
  if (state.crlf > 0)
    return;
  if (state.lone_lf > 0)
    add(state, 0, severity::error, finding_kind::line_ends, -1, "%s",
        "line ends are LF; the file needs CR LF");
  else if (state.lone_cr > 0)
    add(state, 0, severity::error, finding_kind::line_ends, -1, "%s",
        "line ends are CR; the file needs CR LF");
}

// A NUL byte before the end of the file hides what follows it. How much
// that is, only a regular file tells.
void check_nul(check_state &state, const char *path) {
  if (!state.at_nul)
    return;
  struct stat info;
  if (stat(path, &info) == 0 && S_ISREG(info.st_mode)) {
    const auto size = static_cast<size_t>(info.st_size);
    if (size <= state.nul_offset + 1)
      return;
    add(state, state.nul_line, severity::error, finding_kind::nul_byte, -1,
        "a NUL byte (byte %zu) ends the file early: the %zu bytes after it "
        "are ignored",
        state.nul_offset, size - state.nul_offset - 1);
  } else {
    add(state, state.nul_line, severity::error, finding_kind::nul_byte, -1,
        "a NUL byte (byte %zu) ends the file early: what follows it is "
        "ignored",
        state.nul_offset);
  }
}

void check_date(check_state &state, const entry_table &table, int field) {
  for (const date_component &component : date_keys) {
    if (component.key < 0)
      continue;
    const kelvaron_entry *entry = find_entry(table, component.key);
    const size_t line = state.key_line[static_cast<size_t>(component.key)];
    if (entry == nullptr) {
      add(state, 0, severity::error, finding_kind::date_invalid, field,
          "ProductionDate is <INVALID>: no record for the %s (key %d)",
          component.name.data(), component.key);
      continue;
    }
    const std::string_view text(entry->value, entry->length);
    const gint64 value = read_number(text);
    g_autofree char *shown = quote_bytes(text);
    if (!date_value_in_range(component, value))
      add(state, line, severity::error, finding_kind::date_invalid, field,
          "ProductionDate is <INVALID>: the %s %s reads as %" G_GINT64_FORMAT
          ", outside %" G_GINT64_FORMAT " to %" G_GINT64_FORMAT,
          component.name.data(), shown, value, component.min, component.max);
    else if (!plain_digits(text))
      add(state, line, severity::warning, finding_kind::date_not_digits, field,
          "the %s %s is not a plain number; it reads as %" G_GINT64_FORMAT,
          component.name.data(), shown, value);
  }
}

void check_fields(check_state &state, const entry_table &table) {
  for (size_t i = 0; i < field_defs.size(); ++i) {
    const field_def &row = field_defs[i];
    const int field = static_cast<int>(i);
    if (row.key < 0) {
      check_date(state, table, field);
      continue;
    }
    const kelvaron_entry *entry = find_entry(table, row.key);
    if (entry == nullptr)
      add(state, 0, severity::error, finding_kind::field_missing, field,
          "%s has no record (key %d)", row.name.data(), row.key);
    else if (entry->length == 0)
      add(state, state.key_line[static_cast<size_t>(row.key)], severity::error,
          finding_kind::field_empty, field, "%s is empty (record %d)",
          row.name.data(), row.key);
  }
}

// File order: by line, findings about no line last, each group in the order
// it was found. Those found while reading are in order already, and only
// the few found later move, so an insertion sort takes a pass.
void sort_findings(GArray *findings) {
  const auto rank = [](const finding &f) {
    return f.line == 0 ? G_MAXSIZE : f.line;
  };
  auto *items = reinterpret_cast<finding *>(findings->data);
  for (guint i = 1; i < findings->len; ++i) {
    const finding moving = items[i];
    guint j = i;
    for (; j > 0 && rank(items[j - 1]) > rank(moving); --j)
      items[j] = items[j - 1];
    items[j] = moving;
  }
}

void clear_findings(GArray *findings) {
  for (guint i = 0; i < findings->len; ++i)
    g_free(g_array_index(findings, finding, i).text);
  g_array_set_size(findings, 0);
}

} // namespace

char *quote_bytes(std::string_view bytes) {
  GString *out = g_string_new(nullptr);
  append_quoted(out, bytes);
  return g_string_free(out, FALSE);
}

check_result *check_kelvaron_file(const char *path) {
  auto *result = g_new0(check_result, 1);
  result->findings = g_array_new(FALSE, FALSE, sizeof(finding));
  check_state state{};
  state.findings = result->findings;
  const read_observer observer{&state, on_line, on_end};
  GError *error = nullptr;
  entry_table_ptr table(read_kelvaron_file(path, observer, &error));
  state.full = false; // what follows is a few findings at most
  if (table) {
    check_line_ends(state);
    check_nul(state, path);
    check_fields(state, *table);
  } else if (g_error_matches(error, KELVARON_ERROR,
                             KELVARON_ERROR_NO_ENTRIES)) {
    check_line_ends(state);
    check_nul(state, path);
    add(state, 0, severity::error, finding_kind::no_accepted_line, -1, "%s",
        "no accepted line: kelvaron_info fails with \"no valid entries "
        "found\"");
  } else {
    // What was read of a file that is refused or unreadable says nothing:
    // neither the findings nor the count of those past the limit.
    clear_findings(result->findings);
    state.unshown = 0;
    const bool too_large =
        g_error_matches(error, KELVARON_ERROR, KELVARON_ERROR_TOO_LARGE);
    add(state, 0, severity::error,
        too_large ? finding_kind::too_large : finding_kind::unreadable, -1,
        "%s", error->message);
    result->could_not_check = !too_large;
  }
  g_clear_error(&error);
  if (state.unshown > 0) {
    finding more{
        0, state.unshown_error ? severity::error : severity::warning,
        finding_kind::unshown, -1,
        g_strdup_printf("%zu further findings are not shown", state.unshown)};
    g_array_append_val(result->findings, more);
  }
  sort_findings(result->findings);
  return result;
}

void free_check_result(check_result *result) {
  if (result == nullptr)
    return;
  clear_findings(result->findings);
  g_array_free(result->findings, TRUE);
  g_free(result);
}

int check_status(const check_result &result) {
  if (result.could_not_check)
    return 2;
  for (guint i = 0; i < result.findings->len; ++i) {
    if (g_array_index(result.findings, finding, i).level == severity::error)
      return 1;
  }
  return 0;
}
