// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
#include "file_check.h"

#include "fields.h"
#include "kelvaron_file.h"
#include "production_date.h"
#include "quote.h"
#include "seal.h"
#include "value_rules.h"

#include <string.h>
#include <sys/stat.h>

#include <array>
#include <concepts>
#include <optional>
#include <string_view>

namespace {

// A file of 64 MiB could hold millions of dropped lines; past this many
// findings, the rest are only counted.
constexpr guint MAX_FINDINGS = 10000;

// By memchr: a line rarely holds the byte, and a look at each byte would
// cost more than the rest of the line's check.
size_t count_byte(std::string_view text, char byte) {
  size_t count = 0;
  const char *const end = text.data() + text.size();
  for (const char *at = text.data();
       (at = static_cast<const char *>(
            memchr(at, byte, static_cast<size_t>(end - at)))) != nullptr;
       ++at)
    ++count;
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
  check_result &result;
  finding_texts texts;
  seal_rule seal;
  size_t next_line = 1; // the editor line the next record starts on
  size_t offset = 0;    // bytes read so far
  size_t crlf = 0;      // line ends
  size_t lone_lf = 0;   // LF without CR before it
  size_t lone_cr = 0;   // CR without LF after it
  // The line each key's record starts on, 0 for none: the result's own
  // array, zeroed with it, so that nothing is cleared or copied twice.
  std::array<size_t, MAX_KELVARON_KEY + 1> &key_line = result.record_line;
  bool full = false;          // the lines' findings reached MAX_FINDINGS
  size_t unshown = 0;         // those found since
  bool unshown_error = false; // among them
  bool at_nul = false;        // a NUL byte ended the text
  size_t nul_line = 0;
  size_t nul_offset = 0;
  // The first line that bears a seal (bears_seal), which is the seal's
  // where the reader takes none under its key: 0 for none.
  size_t seal_form_line = 0;
};

// The key as the line writes it, before its first separator.
std::string_view key_text_of(std::string_view text,
                             const line_reading &reading) {
  return {text.data(), static_cast<size_t>(reading.separator - text.data())};
}

// A finding's text is composed of pieces rather than through printf, whose
// parsing and conversions would cost more than finding it: the most each
// piece takes is known beforehand, so that the text is reserved once and
// each piece written in place.
struct quoted {
  std::string_view bytes;
};

constexpr size_t most_bytes(std::string_view text) {
  return text.size();
}

constexpr size_t most_bytes(quoted text) {
  return max_quoted_size(text.bytes.size());
}

template <std::integral number_type> constexpr size_t most_bytes(number_type) {
  return MAX_NUMBER_SIZE<number_type>;
}

char *write_piece(char *out, std::string_view text) {
  return write_text(out, text);
}

char *write_piece(char *out, quoted text) {
  return write_quoted(out, text.bytes);
}

template <std::integral number_type>
char *write_piece(char *out, number_type number) {
  return write_number(out, number);
}

// A value rule's finding of the field `row`, with the value it is about.
struct rule_text {
  const field_def *row;
  value_finding found;
  std::string_view value;
};

finding_kind kind_of(value_flaw flaw) {
  switch (flaw) {
  case value_flaw::byte_order_mark:
  case value_flaw::format_character:
  case value_flaw::no_break_space:
  case value_flaw::not_utf8:
    return finding_kind::value_bytes;
  case value_flaw::zero_address:
  case value_flaw::broadcast_address:
  case value_flaw::multicast_address:
    return finding_kind::mac_address;
  case value_flaw::blanks:
    return finding_kind::value_blanks;
  case value_flaw::none:
  case value_flaw::not_an_address:
  case value_flaw::bare_address:
    break;
  }
  return finding_kind::mac_form;
}

// Hands the pieces of `rule`'s text to `use`.
template <class use_type>
auto with_pieces(const rule_text &rule, const use_type &use) {
  const std::string_view name = rule.row->name;
  const value_finding &found = rule.found;
  const quoted value{rule.value};
  // Not substr, which would bring in the C++ library's throw.
  const quoted character{{rule.value.data() + found.at, found.length}};
  const size_t byte = found.at + 1;
  switch (found.flaw) {
  case value_flaw::byte_order_mark:
    return use(name, " holds a byte-order mark ", character, " at byte ", byte,
               ", which shows as nothing or as '?'");
  case value_flaw::format_character:
    return use(name, " holds the invisible format character ", character,
               " at byte ", byte);
  case value_flaw::no_break_space:
    return use(name, " holds a no-break space ", character, " at byte ", byte,
               ", which looks like a space");
  case value_flaw::not_utf8:
    return use(name, " ", value, " holds a byte that is not UTF-8 at byte ",
               byte);
  case value_flaw::zero_address:
    return use(name, " ", value,
               " is the all-zero address, which peers refuse");
  case value_flaw::broadcast_address:
    return use(name, " ", value,
               " is the broadcast address, which peers refuse");
  case value_flaw::multicast_address:
    return use(name, " ", value,
               " is a multicast address (its first octet is odd), which "
               "peers refuse");
  case value_flaw::blanks:
    return use(name, " ", value, " has leading or trailing blanks");
  case value_flaw::bare_address:
    return use(name, " ", value,
               " is 12 hex digits without separators: an address or a "
               "serial number");
  case value_flaw::none:
  case value_flaw::not_an_address:
    break;
  }
  return use(name, " ", value,
             " is no address in a common notation (xx:xx:xx:xx:xx:xx, "
             "xx-xx-xx-xx-xx-xx or xxxx.xxxx.xxxx)");
}

// An error of a field that one record's value causes, whatever the other
// records hold: the checker's and the writer's one reading of it.
struct value_error {
  finding_kind kind;
  const field_def *row;
  const date_component *component; // a date component's
  gint64 value;                    // what the component reads as
  value_finding rule;              // a value rule's error; none: empty
};

// The error of the record `key` holding `text`, given the value rules'
// finding `rule` of it for a record field.
std::optional<value_error> value_error_of(int32_t key, std::string_view text,
                                          const value_finding &rule) {
  const field_def *row = field_of_key(key);
  if (row != nullptr && row->kind == field_kind::record) {
    if (text.empty())
      return value_error{finding_kind::field_empty, row, nullptr, 0, {}};
    if (is_value_error(rule.flaw))
      return value_error{kind_of(rule.flaw), row, nullptr, 0, rule};
    return std::nullopt;
  }
  for (const date_component &component : date_keys) {
    if (component.key != key)
      continue;
    const gint64 value = parse_number(text);
    if (!date_value_in_range(component, value))
      return value_error{finding_kind::date_invalid,
                         &production_date_row(),
                         &component,
                         value,
                         {}};
  }
  return std::nullopt;
}

// The value rules' finding of the record `key` holding `text`: none for a
// record of no record field.
value_finding rule_finding(int32_t key, std::string_view text) {
  const field_def *row = field_of_key(key);
  if (row == nullptr || row->kind != field_kind::record)
    return {};
  return check_field_value(*row, text);
}

std::optional<value_error> find_value_error(int32_t key,
                                            std::string_view text) {
  return value_error_of(key, text, rule_finding(key, text));
}

// The text of a value_error, with the value it is about.
struct value_error_text {
  value_error found;
  std::string_view text;
};

// Hands the pieces of `error`'s text to `use`.
template <class use_type>
auto with_pieces(const value_error_text &error, const use_type &use) {
  const value_error &found = error.found;
  if (const date_component *component = found.component)
    return use(found.row->name, " is ", INVALID_PRODUCTION_DATE, ": the ",
               component->name, " ", quoted{error.text}, " reads as ",
               found.value, ", outside ", component->min, " to ",
               component->max);
  if (found.rule.flaw != value_flaw::none)
    return use(rule_text{found.row, found.rule, error.text});
  return use(found.row->name, " is empty (record ", found.row->key, ")");
}

// A text that with_pieces composes, as one piece of a longer one.
template <class text_type>
concept composed_text = std::same_as<text_type, rule_text> ||
    std::same_as<text_type, value_error_text>;

template <composed_text text_type> size_t most_bytes(const text_type &text) {
  return with_pieces(
      text, [](const auto &...pieces) { return (most_bytes(pieces) + ...); });
}

template <composed_text text_type>
char *write_piece(char *out, const text_type &text) {
  return with_pieces(text, [out](const auto &...pieces) {
    char *end = out;
    ((end = write_piece(end, pieces)), ...);
    return end;
  });
}

// Appends `pieces` to `out`, reserved once and written in place; returns
// the length they took.
template <class... piece_types>
size_t append_pieces(GString *out, const piece_types &...pieces) {
  const size_t start = out->len;
  g_string_set_size(out, start + (most_bytes(pieces) + ...));
  char *const text = out->str + start;
  char *end = text;
  ((end = write_piece(end, pieces)), ...);
  const auto length = static_cast<size_t>(end - text);
  g_string_truncate(out, start + length);
  return length;
}

// Adds `found`, its text made of `pieces` unless texts are omitted.
template <class... piece_types>
void add(check_state &state, finding found, const piece_types &...pieces) {
  if (state.full) {
    ++state.unshown;
    state.unshown_error |= found.level == severity::error;
    return;
  }
  // One block for every text: a block per finding would cost more than
  // composing it. The texts are pointed to once all are written.
  if (state.texts == finding_texts::written) {
    GString *&texts = state.result.texts;
    if (texts == nullptr)
      texts = g_string_new(nullptr);
    // Each text ends in its NUL, which its length leaves out.
    found.text_length =
        append_pieces(texts, pieces..., std::string_view("\0", 1)) - 1;
  }
  g_array_append_val(state.result.findings, found);
}

void check_dropped(check_state &state, size_t line, std::string_view text,
                   const line_reading &reading) {
  switch (reading.kind) {
  case line_kind::no_separator:
    add(state, {.line = line, .kind = finding_kind::dropped_line},
        "line dropped: no TAB colon separator in ", quoted{text});
    break;
  case line_kind::several_separators:
    add(state, {.line = line, .kind = finding_kind::dropped_line},
        "line dropped: ", count_separators(text),
        " TAB colon separators, where a record has one");
    break;
  case line_kind::key_out_of_range: {
    const std::string_view key_text = key_text_of(text, reading);
    add(state, {.line = line, .kind = finding_kind::dropped_line},
        "line dropped: key ", quoted{key_text}, " reads as ",
        parse_number(key_text), ", outside 0 to ", MAX_KELVARON_KEY);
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
    add(state,
        {.line = line,
         .level = severity::warning,
         .kind = finding_kind::key_again},
        "key ", reading.key, " given again: this line replaces line ",
        state.key_line[key]);
  state.key_line[key] = line;
  const std::string_view key_text = key_text_of(text, reading);
  if (!parse_plain_number(key_text)) {
    add(state,
        {.line = line,
         .level = severity::warning,
         .kind = finding_kind::key_not_digits},
        "key ", quoted{key_text}, " is not plain digits; it reads as ",
        reading.key);
  }
}

void on_line(void *context, std::string_view text,
             const line_reading &reading) {
  auto &state = *static_cast<check_state *>(context);
  state.full = state.result.findings->len >= MAX_FINDINGS;
  const size_t line = state.next_line;
  const size_t inner_lf = count_byte(text, '\n');
  state.lone_lf += inner_lf;
  state.lone_cr += count_byte(text, '\r');
  ++state.crlf;
  // In a record that is kept, an LF is part of its value; in a line that is
  // dropped, it is most likely why.
  if (inner_lf > 0 && reading.kind == line_kind::record)
    add(state,
        {.line = line,
         .level = severity::warning,
         .kind = finding_kind::line_ends},
        memchr(text.data(), '\n', key_text_of(text, reading).size()) != nullptr
            ? "the key"
            : "the value",
        " holds an LF, which does not end a line: lines ", line, " to ",
        line + inner_lf, " are one record");
  else if (inner_lf > 0)
    add(state, {.line = line, .kind = finding_kind::line_ends},
        "LF without CR does not end a line, so lines ", line, " to ",
        line + inner_lf, " are one; the file needs CR LF");
  if (reading.kind == line_kind::record)
    check_record(state, line, text, reading);
  else
    check_dropped(state, line, text, reading);
  if (state.seal_form_line == 0 && line_bears_seal(text, reading))
    state.seal_form_line = line;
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
    add(state, {.line = state.next_line, .kind = finding_kind::ignored_tail},
        "the ", ignored.size(), " bytes after the last CR LF (from byte ",
        state.offset, ") are ignored",
        lf > 0 ? "; their line ends are LF, and the file needs CR LF" : "");
  if (state.seal_form_line == 0 && bears_seal(ignored))
    state.seal_form_line = state.next_line;
  state.at_nul = at_nul;
  state.nul_line = state.next_line + lf;
  state.nul_offset = state.offset + ignored.size();
}

void check_line_ends(check_state &state) {
  if (state.crlf > 0)
    return;
  if (state.lone_lf > 0)
    add(state, {.kind = finding_kind::line_ends},
        "line ends are LF; the file needs CR LF");
  else if (state.lone_cr > 0)
    add(state, {.kind = finding_kind::line_ends},
        "line ends are CR; the file needs CR LF");
}

// A NUL byte before the end of the file hides what follows it. How much
// that is, only a file of known size tells: `size`, or none.
// The size is looked up only for a NUL byte: a stat of every file would
// bind and cost at start-up what few files need.
template <class size_lookup>
void check_nul(check_state &state, const size_lookup &lookup_size) {
  if (!state.at_nul)
    return;
  if (const std::optional<size_t> size = lookup_size()) {
    if (*size <= state.nul_offset + 1)
      return;
    add(state, {.line = state.nul_line, .kind = finding_kind::nul_byte},
        "a NUL byte (byte ", state.nul_offset, ") ends the file early: the ",
        *size - state.nul_offset - 1, " bytes after it are ignored");
  } else {
    add(state, {.line = state.nul_line, .kind = finding_kind::nul_byte},
        "a NUL byte (byte ", state.nul_offset,
        ") ends the file early: what follows it is ignored");
  }
}

// The size of the regular file at `path`, which a NUL byte was read in.
std::optional<size_t> regular_file_size(const char *path) {
  struct stat info;
  if (stat(path, &info) == 0 && S_ISREG(info.st_mode))
    return static_cast<size_t>(info.st_size);
  return std::nullopt;
}

// Whether the file at `path`, read whole, holds a seal's form: asked only
// of a file that a NUL byte ended early.
bool file_holds_seal_form(const char *path) {
  g_autofree char *bytes = nullptr;
  gsize length = 0;
  return g_file_get_contents(path, &bytes, &length, nullptr) &&
         holds_seal_form({bytes, length});
}

// A file without any date record is told so once, not once per component,
// and the keys named as a range.
static_assert(date_keys[STORED_DATE_COMPONENTS - 1].key - date_keys[0].key +
                  1 ==
              STORED_DATE_COMPONENTS);
bool date_missing_whole(check_state &state, const entry_table &table,
                        const field_def &row, int16_t field) {
  for (size_t i = 0; i < STORED_DATE_COMPONENTS; ++i) {
    if (find_entry(table, date_keys[i].key) != nullptr)
      return false;
  }
  add(state, {.kind = finding_kind::field_missing, .field = field}, row.name,
      " has no record (keys ", date_keys[0].key, " to ",
      date_keys[STORED_DATE_COMPONENTS - 1].key, ")");
  return true;
}

// A date of components each in its range that is no real day, as the
// fleet's collector judges it too.
void check_real_day(check_state &state, const entry_table &table,
                    const field_def &row, int16_t field,
                    const stored_date &values) {
  if (is_real_day(values))
    return;
  const size_t day_key = static_cast<size_t>(date_keys[DAY_COMPONENT].key);
  add(state,
      {.line = state.key_line[day_key],
       .kind = finding_kind::date_no_day,
       .field = field},
      row.name, " ", quoted{format_production_date(row, table)},
      " is no real day: month ", values[MONTH_COMPONENT], " of ",
      values[YEAR_COMPONENT], " has ",
      days_in_month(values[YEAR_COMPONENT], values[MONTH_COMPONENT]), " days");
}

void check_date(check_state &state, const entry_table &table,
                const field_def &row, int16_t field) {
  if (date_missing_whole(state, table, row, field))
    return;
  stored_date values{};
  bool in_range = true;
  for (size_t i = 0; i < STORED_DATE_COMPONENTS; ++i) {
    const date_component &component = date_keys[i];
    const kelvaron_entry *entry = find_entry(table, component.key);
    const size_t line = state.key_line[static_cast<size_t>(component.key)];
    if (entry == nullptr) {
      add(state, {.kind = finding_kind::date_invalid, .field = field}, row.name,
          " is ", INVALID_PRODUCTION_DATE, ": no record for the ",
          component.name, " (key ", component.key, ")");
      in_range = false;
      continue;
    }
    const std::string_view text(entry->value, entry->length);
    values[i] = parse_number(text);
    if (!date_value_in_range(component, values[i])) {
      add(state,
          {.line = line, .kind = finding_kind::date_invalid, .field = field},
          value_error_text{
              {finding_kind::date_invalid, &row, &component, values[i], {}},
              text});
      in_range = false;
    } else if (!parse_plain_number(text))
      add(state,
          {.line = line,
           .level = severity::warning,
           .kind = finding_kind::date_not_digits,
           .field = field},
          "the ", component.name, " ", quoted{text},
          " is not a plain number; it reads as ", parse_number(text));
  }
  if (in_range)
    check_real_day(state, table, row, field, values);
}

void check_record_field(check_state &state, const entry_table &table,
                        const field_def &row, int16_t field) {
  const kelvaron_entry *entry = find_entry(table, row.key);
  if (entry == nullptr) {
    add(state, {.kind = finding_kind::field_missing, .field = field}, row.name,
        " has no record (key ", row.key, ")");
    return;
  }
  const std::string_view text(entry->value, entry->length);
  const size_t line = state.key_line[static_cast<size_t>(row.key)];
  // The rules look at the value once, for its error and its warning.
  const value_finding rule =
      text.empty() ? value_finding{} : check_field_value(row, text);
  if (text.empty() || is_value_error(rule.flaw))
    add(state,
        {.line = line,
         .kind = text.empty() ? finding_kind::field_empty : kind_of(rule.flaw),
         .field = field},
        value_error_text{{finding_kind::field_empty, &row, nullptr, 0, rule},
                         text});
  else if (rule.flaw != value_flaw::none)
    add(state,
        {.line = line,
         .level = severity::warning,
         .kind = kind_of(rule.flaw),
         .field = field},
        rule_text{&row, rule, text});
}

void check_fields(check_state &state, const entry_table &table) {
  for (size_t i = 0; i < field_defs.size(); ++i) {
    const field_def &row = field_defs[i];
    const auto field = static_cast<int16_t>(i);
    switch (row.kind) {
    case field_kind::record:
      check_record_field(state, table, row, field);
      break;
    case field_kind::production_date:
      check_date(state, table, row, field);
      break;
    }
  }
}

// A seal is verified where there is one; a file without says nothing. A
// seal's form on a line the reader does not take as the seal (its key or
// line end changed), or past a NUL byte (`sealed_past_nul`), is a seal
// that no longer matches.
template <class seal_lookup>
void check_seal(check_state &state, const entry_table *table,
                const seal_lookup &sealed_past_nul) {
  const bool seal_record = table != nullptr && find_entry(*table, SEAL_KEY);
  const bool displaced = !seal_record && (state.seal_form_line != 0 ||
                                          (state.at_nul && sealed_past_nul()));
  const seal_state seal = judge_seal(table, displaced);
  state.result.seal = seal;
  const finding found{.line = seal_record ? state.key_line[SEAL_KEY]
                              : state.seal_form_line != 0 ? state.seal_form_line
                                                          : state.nul_line,
                      .kind = finding_kind::seal_mismatch};
  switch (seal) {
  case seal_state::none:
    if (state.seal == seal_rule::required)
      add(state, {.kind = finding_kind::seal_missing},
          "the file has no seal (key ", SEAL_KEY,
          "): kelvaron_set --seal seals it");
    break;
  case seal_state::ok:
    break;
  case seal_state::mismatch:
    if (seal_record)
      add(state, found,
          "the seal does not match the records: they changed since the file "
          "was sealed");
    else
      add(state, found, "a seal the reader does not take as the file's (key ",
          SEAL_KEY, "): the file changed since it was sealed");
    break;
  case seal_state::not_a_seal:
    add(state, found, "key ", SEAL_KEY, " holds no seal (", SEAL_TAG, " and ",
        SEAL_DIGEST_DIGITS,
        " lowercase hex digits): the seal or the records changed since the "
        "file was sealed");
    break;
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

void clear_findings(check_result &result) {
  g_array_set_size(result.findings, 0);
  if (result.texts != nullptr)
    g_string_truncate(result.texts, 0);
}

// Each finding's text, now that the block no longer moves.
void point_to_texts(check_result &result) {
  if (result.texts == nullptr)
    return;
  const char *text = result.texts->str;
  for (guint i = 0; i < result.findings->len; ++i) {
    finding &found = g_array_index(result.findings, finding, i);
    found.text = text;
    text += found.text_length + 1;
  }
}

check_result *new_check_result() {
  auto *result = g_new0(check_result, 1);
  result->findings = g_array_new(FALSE, FALSE, sizeof(finding));
  return result;
}

// The findings that follow the reading, which gave `table` or `error`, of
// a file of `size` bytes; the result takes the table.
template <class size_lookup, class seal_lookup>
void finish_check(check_state &state, entry_table_ptr &table, GError *error,
                  const size_lookup &size, const seal_lookup &sealed_past_nul) {
  check_result &result = state.result;
  state.full = false; // what follows is a few findings at most
  if (table != nullptr) {
    check_line_ends(state);
    check_nul(state, size);
    check_fields(state, *table);
    check_seal(state, table.get(), sealed_past_nul);
    result.table = table.release();
  } else if (g_error_matches(error, KELVARON_ERROR,
                             KELVARON_ERROR_NO_ENTRIES)) {
    check_line_ends(state);
    check_nul(state, size);
    add(state, {.kind = finding_kind::no_accepted_line},
        "no accepted line: kelvaron_info fails with \"no valid entries "
        "found\"");
    check_seal(state, nullptr, sealed_past_nul);
  } else {
    // What was read of a file that is refused or unreadable says nothing:
    // neither the findings nor the count of those past the limit.
    clear_findings(result);
    state.unshown = 0;
    const bool too_large =
        g_error_matches(error, KELVARON_ERROR, KELVARON_ERROR_TOO_LARGE);
    add(state,
        {.kind =
             too_large ? finding_kind::too_large : finding_kind::unreadable},
        error->message);
    result.could_not_check = !too_large;
  }
  if (state.unshown > 0)
    add(state,
        {.level = state.unshown_error ? severity::error : severity::warning,
         .kind = finding_kind::unshown},
        state.unshown, " further findings are not shown");
  point_to_texts(result);
  sort_findings(result.findings);
}

// Checks what `parse` reads, telling the checker's observer; `size` gives
// the size of the file, which a NUL byte ended early.
template <class parse_function, class size_lookup, class seal_lookup>
check_result *check(finding_texts texts, seal_rule seal,
                    const parse_function &parse, const size_lookup &size,
                    const seal_lookup &sealed_past_nul) {
  check_result *result = new_check_result();
  check_state state{*result, texts, seal};
  const read_observer observer{&state, on_line, on_end};
  GError *error = nullptr;
  entry_table_ptr table(parse(observer, &error));
  finish_check(state, table, error, size, sealed_past_nul);
  g_clear_error(&error);
  return result;
}

} // namespace

check_result *check_kelvaron_file(const char *path, finding_texts texts,
                                  seal_rule seal) {
  return check(
      texts, seal,
      [&](const read_observer &observer, GError **error) {
        return parse_kelvaron_file_observed(path, observer, error);
      },
      [&] { return regular_file_size(path); },
      [&] { return file_holds_seal_form(path); });
}

check_result *check_kelvaron_bytes(std::string_view bytes,
                                   finding_texts texts) {
  return check(
      texts, seal_rule::optional,
      [&](const read_observer &observer, GError **error) {
        return parse_kelvaron_bytes(bytes, observer, error);
      },
      [&] { return std::optional<size_t>(bytes.size()); },
      [&] { return holds_seal_form(bytes); });
}

bool is_line_finding(const finding &found) {
  switch (found.kind) {
  case finding_kind::line_ends:
  case finding_kind::ignored_tail:
  case finding_kind::nul_byte:
  case finding_kind::dropped_line:
  case finding_kind::key_again:
  case finding_kind::key_not_digits:
    return true;
  case finding_kind::unreadable:
  case finding_kind::too_large:
  case finding_kind::no_accepted_line:
  case finding_kind::field_missing:
  case finding_kind::field_empty:
  case finding_kind::date_invalid:
  case finding_kind::date_not_digits:
  case finding_kind::seal_mismatch:
  case finding_kind::seal_missing:
  case finding_kind::date_no_day:
  case finding_kind::value_bytes:
  case finding_kind::value_blanks:
  case finding_kind::mac_address:
  case finding_kind::mac_form:
  case finding_kind::unshown:
    return false;
  }
  return false;
}

namespace {

// Whether the finding is about the value a field's record holds.
bool is_value_finding(const finding &found) {
  switch (found.kind) {
  case finding_kind::field_empty:
  case finding_kind::date_not_digits:
  case finding_kind::date_no_day:
  case finding_kind::value_bytes:
  case finding_kind::value_blanks:
  case finding_kind::mac_address:
  case finding_kind::mac_form:
    return true;
  case finding_kind::date_invalid:
    // With a line, a component's record out of its range; without, one
    // missing.
    return found.line != 0;
  case finding_kind::unreadable:
  case finding_kind::too_large:
  case finding_kind::no_accepted_line:
  case finding_kind::line_ends:
  case finding_kind::ignored_tail:
  case finding_kind::nul_byte:
  case finding_kind::dropped_line:
  case finding_kind::field_missing:
  case finding_kind::key_again:
  case finding_kind::key_not_digits:
  case finding_kind::seal_mismatch:
  case finding_kind::seal_missing:
  case finding_kind::unshown:
    break;
  }
  return false;
}

// Whether the finding says kelvaron_info shows the field as nothing or
// "<INVALID>".
bool shows_no_value(const finding &found) {
  return found.kind == finding_kind::field_missing ||
         found.kind == finding_kind::field_empty ||
         found.kind == finding_kind::date_invalid;
}

} // namespace

change_action act_on_finding(const finding &found, bool field_changed,
                             bool strict) {
  if (field_changed && is_value_finding(found)) {
    if (found.level == severity::error)
      return change_action::refuse;
    return strict ? change_action::refuse_strict : change_action::warn;
  }
  if (strict && shows_no_value(found))
    return change_action::refuse_strict;
  return change_action::none;
}

bool append_record_value_error(GString *out, int32_t key,
                               std::string_view value) {
  const auto found = find_value_error(key, value);
  if (found)
    append_pieces(out, value_error_text{*found, value});
  return found.has_value();
}

void free_check_result(check_result *result) {
  if (result == nullptr)
    return;
  g_array_free(result->findings, TRUE);
  free_entry_table(result->table);
  if (result->texts != nullptr)
    g_string_free(result->texts, TRUE);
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

void append_findings(GString *out, const char *path,
                     const check_result &result) {
  static constexpr std::string_view error_label = ": error: ";
  static constexpr std::string_view warning_label = ": warning: ";
  if (result.findings->len == 0)
    return;
  g_return_if_fail(result.texts != nullptr);
  // The path is escaped once, where the first line shows it, and copied
  // from there; then the whole block is reserved, and each line written in
  // place.
  const size_t start = out->len;
  append_escaped(out, path);
  const size_t path_length = out->len - start;
  const size_t most_per_line =
      path_length + 1 + MAX_NUMBER_SIZE<size_t> + warning_label.size() + 1;
  g_string_set_size(out, start + result.findings->len * most_per_line +
                             result.texts->len);
  char *end = out->str + start;
  for (guint i = 0; i < result.findings->len; ++i) {
    const finding &found = g_array_index(result.findings, finding, i);
    end = i == 0 ? end + path_length
                 : write_text(end, {out->str + start, path_length});
    if (found.line != 0) {
      *end++ = ':';
      end = write_number(end, found.line);
    }
    end = write_text(end, found.level == severity::error ? error_label
                                                         : warning_label);
    end = write_text(end, {found.text, found.text_length});
    *end++ = '\n';
  }
  g_string_truncate(out, static_cast<size_t>(end - out->str));
}
