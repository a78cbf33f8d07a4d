// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
#include "kelvaron_file.h"

#include "file_error.h"
#include "quote.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace {

// Room for a value in a new entry: factory values are short.
constexpr size_t MIN_VALUE_CAPACITY = 64;

// Reads the plain digits at the start of [from, end), at most 9 so that the
// value fits 32 bits (64-bit arithmetic costs twice as much on the unit), and
// returns where they stop.
const char *parse_digits(const char *from, const char *end, uint32_t &value) {
  value = 0;
  const char *const last = from + std::min<ptrdiff_t>(end - from, 9);
  for (; from < last; ++from) {
    const unsigned digit = static_cast<unsigned char>(*from) - unsigned{'0'};
    if (digit > 9)
      break;
    value = value * 10 + digit;
  }
  return from;
}

} // namespace

GQuark kelvaron_error_quark() {
  return g_quark_from_static_string("kelvaron");
}

void free_entry(kelvaron_entry *entry) {
  g_free(entry);
}

namespace {

bool lent_entry(const entry_table &table, const kelvaron_entry *entry) {
  const char *block = reinterpret_cast<const char *>(entry);
  return block >= table.lent_begin && block < table.lent_end;
}

// A block for an entry of `bytes`: from the lent room while it lasts.
kelvaron_entry *new_entry(entry_table &table, size_t bytes) {
  const size_t aligned =
      (bytes + alignof(kelvaron_entry) - 1) & ~(alignof(kelvaron_entry) - 1);
  if (static_cast<size_t>(table.lent_end - table.lent_next) >= aligned) {
    char *block = table.lent_next;
    table.lent_next += aligned;
    return reinterpret_cast<kelvaron_entry *>(block);
  }
  // g_realloc of nothing allocates, through a function the reader binds
  // anyway once it allocates at all.
  return static_cast<kelvaron_entry *>(g_realloc(nullptr, bytes));
}

// Frees the entries that are the table's allocations, leaving the table.
void free_entries(entry_table &table) {
  // Most slots are empty, and a call per slot would cost more than the rest
  // of the clean-up; a factory file's keys are low, so the look stops at
  // the highest.
  for (size_t slot = 0; slot < table.used_slots; ++slot) {
    kelvaron_entry *entry = table.slots[slot];
    if (entry != nullptr && !lent_entry(table, entry))
      free_entry(entry);
    table.slots[slot] = nullptr;
  }
  table.used_slots = 0;
}

} // namespace

entry_table *new_entry_table() {
  return static_cast<entry_table *>(g_malloc0(sizeof(entry_table)));
}

void free_entry_table(entry_table *table) {
  if (table == nullptr)
    return;
  free_entries(*table);
  g_free(table);
}

namespace {

// A new block for `entry`, whose value `size` does not fit: out of the
// loop's way, which stores into the block it has at nearly every line.
[[gnu::noinline]] void grow_entry(entry_table &table, kelvaron_entry *&entry,
                                  int32_t key, size_t size) {
  // Room to spare, so that a file that writes a key again and again does
  // not allocate at every line.
  const size_t capacity = std::max(
      {size, entry == nullptr ? 0 : 2 * entry->capacity, MIN_VALUE_CAPACITY});
  // The old value is replaced whole, so nothing of it needs to move; a
  // lent block is left where it is.
  if (entry != nullptr && !lent_entry(table, entry))
    free_entry(entry);
  entry = new_entry(table, sizeof(kelvaron_entry) + capacity + 1);
  entry->key = key;
  entry->value = reinterpret_cast<char *>(entry + 1);
  entry->capacity = capacity;
  table.used_slots = std::max(table.used_slots, static_cast<size_t>(key) + 1);
}

// Inline in the loader's loop whatever the link setting: the compiler
// inlines the public function in some and calls it in others, and the call
// costs each line some ten instructions.
[[gnu::always_inline]] inline void store_value(entry_table &table, int32_t key,
                                               std::string_view value) {
  kelvaron_entry *&entry = table.slots[static_cast<size_t>(key)];
  if (entry == nullptr || entry->capacity < value.size())
    grow_entry(table, entry, key, value.size());
  memcpy(entry->value, value.data(), value.size());
  entry->value[value.size()] = '\0';
  entry->length = value.size();
}

} // namespace

void store_entry(entry_table &table, int32_t key, std::string_view value) {
  store_value(table, key, value);
}

gint64 parse_number(std::string_view text) {
  // Nearly every number in the file is a few plain digits, read here.
  const char *end = text.data() + text.size();
  uint32_t value;
  if (!text.empty() && parse_digits(text.data(), end, value) == end)
    return value;
  return g_ascii_strtoll(text.data(), nullptr, 10);
}

std::optional<gint64> parse_plain_number(std::string_view text) {
  if (text.empty())
    return std::nullopt;
  for (const char c : text) {
    if (!g_ascii_isdigit(c))
      return std::nullopt;
  }
  return parse_number(text);
}

const char *value_fault(std::string_view value) {
  if (value.find("\t:") != std::string_view::npos)
    return "the value holds a TAB colon, which would be read as a second "
           "separator";
  if (value.find("\r\n") != std::string_view::npos)
    return "the value holds a CR LF, which would end its line";
  if (value.find('\0') != std::string_view::npos)
    return "the value holds a NUL byte, which would end the file";
  return nullptr;
}

void append_record_line(GString *out, int32_t key, std::string_view value) {
  // Written in place rather than through printf, whose machinery would
  // cost the writer more than the rest of composing the file.
  static constexpr std::string_view separator = "\t:";
  static constexpr std::string_view line_end = "\r\n";
  append_written(out,
                 MAX_NUMBER_SIZE<int32_t> + separator.size() + value.size() +
                     line_end.size(),
                 [&](char *at) {
                   char *end = write_number(at, key);
                   end = write_text(end, separator);
                   end = write_text(end, value);
                   return write_text(end, line_end);
                 });
}

const kelvaron_entry *find_entry(const entry_table &table, int32_t key) {
  if (key < 0 || key > MAX_KELVARON_KEY)
    return nullptr;
  // cppcheck misreads the element type of slots, which holds pointers.
  // cppcheck-suppress CastIntegerToAddressAtReturn
  return table.slots[static_cast<size_t>(key)];
}

namespace {

// The loader's own code for it, which kelvaron_check tells apart.
void set_loader_too_large(GError **error, const char *path) {
  set_too_large_error(error, KELVARON_ERROR, KELVARON_ERROR_TOO_LARGE, path,
                      MAX_KELVARON_FILE_SIZE);
}

// The first TAB colon in [from, end), where *end is the line's CR.
const char *find_separator(const char *from, const char *end) {
  while (const auto *tab = static_cast<const char *>(
             memchr(from, '\t', static_cast<size_t>(end - from)))) {
    if (tab[1] == ':')
      return tab;
    from = tab + 1;
  }
  return nullptr;
}

// The one reading of the line rules, applied to each line [line, end),
// where *end is its CR. Small enough to stay in registers: the loader
// calls it for every line.
[[gnu::always_inline]] inline line_reading classify_line(const char *line,
                                                         const char *end) {
  if (line == end)
    return {line_kind::empty, 0, nullptr};
  // Nearly every line starts with a key of plain digits right before its
  // separator, read in one pass; any other key is found the long way.
  uint32_t digits;
  const char *separator = parse_digits(line, end, digits);
  gint64 key = digits;
  if (separator[0] != '\t' || separator[1] != ':') {
    separator = find_separator(line, end);
    if (separator == nullptr)
      return {line_kind::no_separator, 0, nullptr};
    key = parse_number({line, static_cast<size_t>(separator - line)});
  }
  // The whole 64-bit value is checked: 2^32 is no key 0.
  if (key < 0 || key > MAX_KELVARON_KEY)
    return {line_kind::key_out_of_range, 0, separator};
  if (find_separator(separator + 2, end) != nullptr)
    return {line_kind::several_separators, 0, separator};
  return {line_kind::record, static_cast<int32_t>(key), separator};
}

// The reader is one template over its observer. kelvaron_info's loader
// instantiates it with no_observer, whose empty calls inline away, so its
// loop is the plain one; the companions' instance, with calling_observer,
// makes an indirect call per line. Both apply the same line rules.
struct no_observer {
  void line(std::string_view, const line_reading &) const {}
  void end(std::string_view, bool) const {}
};

struct calling_observer {
  const read_observer &observer;
  void line(std::string_view text, const line_reading &reading) const {
    observer.line(observer.context, text, reading);
  }
  void end(std::string_view ignored, bool at_nul) const {
    observer.end(observer.context, ignored, at_nul);
  }
};

// The bytes read: [line, used) is not parsed yet, and the search for its
// CR LF goes on at `scanned`. Always line <= scanned <= used <= capacity;
// used == capacity means full, which an empty buffer (capacity 0) counts
// as, so the first read makes room. A CR in the last byte read sets
// `scanned` back onto it, so that the next read tells whether an LF
// follows. A lent first buffer (READ_SIZE bytes) is read into as the
// allocated one would be, the same reads of the same sizes.
struct read_buffer {
  char *data = nullptr;
  size_t capacity = 0;
  size_t used = 0;
  size_t line = 0;
  size_t scanned = 0;
  char *lent = nullptr;

  read_buffer() {}
  read_buffer(const read_buffer &) = delete;
  read_buffer &operator=(const read_buffer &) = delete;
  ~read_buffer() {
    if (data != lent)
      g_free(data);
  }

  // Moves the unparsed line to the start, and doubles the buffer when that
  // line fills more than half of it.
  void make_room() {
    if (line > 0) {
      memmove(data, data + line, used - line);
      used -= line;
      scanned -= line;
      line = 0;
    }
    if (capacity == 0 || 2 * used > capacity) {
      capacity = capacity == 0 ? READ_SIZE : 2 * capacity;
      if (lent == nullptr || data != lent) {
        data = static_cast<char *>(g_realloc(data, capacity));
      } else {
        char *grown = static_cast<char *>(g_realloc(nullptr, capacity));
        memcpy(grown, data, used);
        data = grown;
      }
    }
  }
};

// Bytes the caller already holds, whole, parsed in place: the same fields
// as read_buffer's, without its storage.
struct held_bytes {
  const char *data;
  size_t used;
  size_t line = 0;
  size_t scanned = 0;
};

// Where the accepted records go: into a table, or, for a program that needs
// only the observer's calls, into no table at all.
struct no_table {};

void store_record(entry_table &table, int32_t key, std::string_view value) {
  store_value(table, key, value);
}
void store_record(no_table, int32_t, std::string_view) {}

// Parses every line that is complete. A CR in the last byte waits for the
// next read, which tells whether an LF follows; a CR without one is part of
// its line.
template <class buffer_type, class table_type, class observer_type>
size_t parse_lines(buffer_type &buffer, table_type &table,
                   const observer_type &observer) {
  const char *end = buffer.data + buffer.used;
  const char *line = buffer.data + buffer.line;
  const char *next = buffer.data + buffer.scanned;
  size_t accepted = 0;
  while (const auto *cr = static_cast<const char *>(
             memchr(next, '\r', static_cast<size_t>(end - next)))) {
    if (cr + 1 == end) {
      end = cr;
      break;
    }
    next = cr + 1;
    if (cr[1] == '\n') {
      const line_reading reading = classify_line(line, cr);
      if (reading.kind == line_kind::record) {
        const char *value = reading.separator + 2;
        store_record(table, reading.key,
                     {value, static_cast<size_t>(cr - value)});
        ++accepted;
      }
      observer.line({line, static_cast<size_t>(cr - line)}, reading);
      line = next = cr + 2;
    }
  }
  buffer.line = static_cast<size_t>(line - buffer.data);
  buffer.scanned = static_cast<size_t>(end - buffer.data);
  return accepted;
}

bool regular_file_too_large(int fd) {
  struct stat info;
  return fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
         static_cast<uint64_t>(info.st_size) > MAX_KELVARON_FILE_SIZE;
}

// Reads the file up to its first NUL byte, parsing it as it comes: nothing
// after a NUL byte is ever looked at, so a stream such as /dev/zero ends at
// once. Regular files, pipes and character devices are read alike. Returns
// the number of accepted lines, or -1 with `error` set.
template <class observer_type>
[[gnu::always_inline]] inline ssize_t
read_records(int fd, const char *path, entry_table &table,
             const observer_type &observer, char *first_read, GError **error) {
  read_buffer buffer;
  if (first_read != nullptr) {
    buffer.data = buffer.lent = first_read;
    buffer.capacity = READ_SIZE;
  }
  size_t total = 0;
  size_t accepted = 0;
  for (;;) {
    if (buffer.used == buffer.capacity)
      buffer.make_room();
    char *from = buffer.data + buffer.used;
    ssize_t got = read(fd, from, buffer.capacity - buffer.used);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0) {
      set_file_error(error, errno, "failed to read", path);
      return -1;
    }
    // Only a file that fills the first read can be too large; a factory file
    // never pays for the look (the start-up rule, in kelvaron_info.cpp).
    if (total == 0 && from + got == buffer.data + buffer.capacity &&
        regular_file_too_large(fd)) {
      set_loader_too_large(error, path);
      return -1;
    }
    const auto *nul =
        static_cast<const char *>(memchr(from, '\0', static_cast<size_t>(got)));
    const size_t length = nul != nullptr ? static_cast<size_t>(nul - from)
                                         : static_cast<size_t>(got);
    total += length;
    if (total > MAX_KELVARON_FILE_SIZE) {
      set_loader_too_large(error, path);
      return -1;
    }
    buffer.used += length;
    accepted += parse_lines(buffer, table, observer);
    if (got == 0 || nul != nullptr) {
      observer.end({buffer.data + buffer.line, buffer.used - buffer.line},
                   nul != nullptr);
      return static_cast<ssize_t>(accepted);
    }
  }
}

// The loader's verdict on `accepted` lines. Inline, so that kelvaron_info's
// path stays as it was.
void set_no_entries(GError **error) {
  g_set_error_literal(error, KELVARON_ERROR, KELVARON_ERROR_NO_ENTRIES,
                      "no valid entries found");
}

[[gnu::always_inline]] inline entry_table *
accepted_table(entry_table_ptr &table, size_t accepted, GError **error) {
  if (accepted == 0) {
    set_no_entries(error);
    return nullptr;
  }
  return table.release();
}

// Reads `filepath` into `table`, the first read into `first_read` when it
// is lent. Returns the number of accepted lines, or -1 with `error` set.
template <class observer_type>
[[gnu::always_inline]] inline ssize_t
load_into(const char *filepath, entry_table &table,
          const observer_type &observer, char *first_read, GError **error) {
  int fd = open(filepath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    set_file_error(error, errno, "failed to open", filepath);
    return -1;
  }
  const ssize_t accepted =
      read_records(fd, filepath, table, observer, first_read, error);
  close(fd);
  return accepted;
}

template <class observer_type>
entry_table *load(const char *filepath, const observer_type &observer,
                  GError **error) {
  int fd = open(filepath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    set_file_error(error, errno, "failed to open", filepath);
    return nullptr;
  }
  entry_table_ptr table(new_entry_table());
  const ssize_t accepted =
      read_records(fd, filepath, *table, observer, nullptr, error);
  close(fd);
  if (accepted < 0)
    return nullptr;
  return accepted_table(table, static_cast<size_t>(accepted), error);
}

// Parses `bytes`, which the caller has read whole, as the loader reads a
// file: up to its first NUL byte. Returns the number of accepted lines.
template <class table_type>
size_t parse_held_bytes(std::string_view bytes, table_type &table,
                        const read_observer &observer) {
  const auto *nul =
      static_cast<const char *>(memchr(bytes.data(), '\0', bytes.size()));
  held_bytes held{bytes.data(), nul != nullptr
                                    ? static_cast<size_t>(nul - bytes.data())
                                    : bytes.size()};
  const calling_observer calling{observer};
  const size_t accepted = parse_lines(held, table, calling);
  calling.end({held.data + held.line, held.used - held.line}, nul != nullptr);
  return accepted;
}

} // namespace

entry_table *parse_kelvaron_file(const char *filepath, GError **error) {
  // The warning quotes the condition, and callers know it as NULL.
  // NOLINTNEXTLINE(modernize-use-nullptr)
  g_return_val_if_fail(filepath != NULL, nullptr);
  return load(filepath, no_observer{}, error);
}

entry_table *parse_kelvaron_file_into(const char *filepath,
                                      table_storage &storage, GError **error) {
  g_return_val_if_fail(filepath != nullptr, nullptr);
  entry_table &table = storage.table;
  table.lent_begin = table.lent_next = storage.entries;
  table.lent_end = storage.entries + sizeof storage.entries;
  const ssize_t accepted =
      load_into(filepath, table, no_observer{}, storage.first_read, error);
  if (accepted < 0)
    return nullptr;
  if (accepted == 0) {
    set_no_entries(error);
    return nullptr;
  }
  return &table;
}

void release_table_storage(table_storage &storage) {
  free_entries(storage.table);
}

entry_table *parse_kelvaron_file_observed(const char *filepath,
                                          const read_observer &observer,
                                          GError **error) {
  g_return_val_if_fail(filepath != nullptr, nullptr);
  return load(filepath, calling_observer{observer}, error);
}

entry_table *parse_kelvaron_bytes(std::string_view bytes,
                                  const read_observer &observer,
                                  GError **error) {
  entry_table_ptr table(new_entry_table());
  const size_t accepted = parse_held_bytes(bytes, *table, observer);
  return accepted_table(table, accepted, error);
}

void observe_kelvaron_bytes(std::string_view bytes,
                            const read_observer &observer) {
  no_table none;
  parse_held_bytes(bytes, none, observer);
}
