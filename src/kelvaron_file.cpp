#include "kelvaron_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

GQuark kelvaron_error_quark() {
  return g_quark_from_static_string("kelvaron");
}

// The entry and its value text are one block: one allocation and one free
// per record, which is most of what loading a small file costs. Every
// allocation of a successful run is a g_malloc0, which saves the symbol
// lookups of a second allocator.
kelvaron_entry *new_entry(int32_t key, std::string_view value) {
  auto *entry = static_cast<kelvaron_entry *>(
      g_malloc0(sizeof(kelvaron_entry) + value.size() + 1));
  entry->key = key;
  entry->value = reinterpret_cast<char *>(entry + 1);
  entry->length = value.size();
  memcpy(entry->value, value.data(), value.size());
  return entry;
}

void free_entry(kelvaron_entry *entry) {
  g_free(entry);
}

entry_table *new_entry_table(int32_t highest_key) {
  const auto slot_count = static_cast<size_t>(highest_key + 1);
  auto *table = static_cast<entry_table *>(
      g_malloc0(sizeof(entry_table) + slot_count * sizeof(kelvaron_entry *)));
  table->slots = {reinterpret_cast<kelvaron_entry **>(table + 1), slot_count};
  return table;
}

void free_entry_table(entry_table *table) {
  if (table == nullptr)
    return;
  for (kelvaron_entry *entry : table->slots) {
    if (entry != nullptr)
      free_entry(entry);
  }
  g_free(table);
}

const kelvaron_entry *find_entry(const entry_table &table, int32_t key) {
  if (key < 0 || static_cast<size_t>(key) >= table.slots.size())
    return nullptr;
  return table.slots[static_cast<size_t>(key)];
}

namespace {

void set_file_error(GError **error, int errnum, const char *action,
                    const char *path) {
  g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(errnum),
              "failed to %s '%s': %s", action, path, g_strerror(errnum));
}

// A factory file fits the first read, which spares it the fstat call.
constexpr size_t FIRST_READ_SIZE = 4096;

// How much room the text needs once its buffer is full, or 0 when the file is
// too large. A regular file gets its size plus the NUL and one spare byte, so
// that the read which sees its end needs no more room; a stream, or a file
// that grew, gets double.
size_t next_capacity(int fd, size_t capacity, size_t used) {
  if (used > MAX_KELVARON_FILE_SIZE)
    return 0;
  struct stat info;
  if (capacity == FIRST_READ_SIZE && fstat(fd, &info) == 0 &&
      S_ISREG(info.st_mode)) {
    if (static_cast<uint64_t>(info.st_size) > MAX_KELVARON_FILE_SIZE)
      return 0;
    if (static_cast<size_t>(info.st_size) + 2 > capacity)
      return static_cast<size_t>(info.st_size) + 2;
  }
  return std::min(capacity * 2, MAX_KELVARON_FILE_SIZE + 2);
}

// The text of a file: in `first` when it fits there, which spares a small
// file any allocation, or on the heap.
struct file_text {
  std::array<char, FIRST_READ_SIZE> first;
  char *heap = nullptr;
  std::string_view text; // followed by a NUL byte
  ~file_text() { g_free(heap); }
};

// Reads the file's text up to its first NUL byte: nothing after it is ever
// looked at, so a stream such as /dev/zero ends at once. Works for regular
// files, pipes and character devices alike.
bool read_text(const char *path, file_text &out, GError **error) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    set_file_error(error, errno, "open", path);
    return false;
  }
  char *buffer = out.first.data();
  size_t capacity = out.first.size();
  size_t used = 0;
  bool failed = false;
  for (;;) {
    if (used + 1 == capacity) {
      capacity = next_capacity(fd, capacity, used);
      if (capacity == 0) {
        g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_FAILED,
                    "'%s' is larger than 64 MiB", path);
        failed = true;
        break;
      }
      char *grown = static_cast<char *>(g_realloc(out.heap, capacity));
      if (out.heap == nullptr)
        memcpy(grown, buffer, used);
      out.heap = buffer = grown;
    }
    ssize_t got = read(fd, buffer + used, capacity - used - 1);
    if (got < 0) {
      if (errno == EINTR)
        continue;
      set_file_error(error, errno, "read", path);
      failed = true;
      break;
    }
    if (got == 0)
      break;
    const void *nul = memchr(buffer + used, '\0', static_cast<size_t>(got));
    if (nul != nullptr) {
      used = static_cast<size_t>(static_cast<const char *>(nul) - buffer);
      break;
    }
    used += static_cast<size_t>(got);
  }
  close(fd);
  buffer[used] = '\0';
  out.text = {buffer, used};
  return !failed;
}

// Where the last accepted line of each key holds its value, in the file text.
// Values are copied only once the whole file is read, so a key written many
// times costs no allocation per line. Only `seen` starts cleared: a span is
// read only once its bit is set.
struct value_spans {
  std::array<uint64_t, (MAX_KELVARON_KEY + 64) / 64> seen;
  std::array<std::string_view, MAX_KELVARON_KEY + 1> values;
  int32_t highest_key;
  size_t accepted_lines;

  void set(int32_t key, std::string_view value) {
    const auto slot = static_cast<size_t>(key);
    seen[slot / 64] |= uint64_t{1} << (slot % 64);
    values[slot] = value;
    if (key > highest_key)
      highest_key = key;
    ++accepted_lines;
  }
  bool has(size_t slot) const { return (seen[slot / 64] >> (slot % 64)) & 1; }
};

const char *find_separator(const char *from, const char *line_end) {
  for (const char *p = from; p < line_end; ++p) {
    p = static_cast<const char *>(
        memchr(p, '\t', static_cast<size_t>(line_end - p)));
    if (p == nullptr)
      return nullptr;
    // The byte after the last one of a line is its CR, never a colon.
    if (p[1] == ':')
      return p;
  }
  return nullptr;
}

// A record line is key, TAB colon, value, with exactly one separator.
void parse_record(const char *line, const char *line_end, value_spans &spans) {
  const char *separator = find_separator(line, line_end);
  if (separator == nullptr)
    return;
  const char *value = separator + 2;
  if (find_separator(value, line_end) != nullptr)
    return;
  // The TAB that ends the key stops the number, so the key is read in place.
  gint64 key = g_ascii_strtoll(line, nullptr, 10);
  if (key < 0 || key > MAX_KELVARON_KEY)
    return;
  spans.set(static_cast<int32_t>(key),
            std::string_view(value, static_cast<size_t>(line_end - value)));
}

const char *find_line_end(const char *from, const char *end) {
  for (const char *p = from; p < end; ++p) {
    p = static_cast<const char *>(
        memchr(p, '\r', static_cast<size_t>(end - p)));
    if (p == nullptr)
      return nullptr;
    // The text is NUL-terminated, so the byte after a final CR is readable.
    if (p[1] == '\n')
      return p;
  }
  return nullptr;
}

entry_table *build_table(const value_spans &spans) {
  entry_table *table = new_entry_table(spans.highest_key);
  for (int32_t key = 0; key <= spans.highest_key; ++key) {
    const auto slot = static_cast<size_t>(key);
    if (spans.has(slot))
      table->slots[slot] = new_entry(key, spans.values[slot]);
  }
  return table;
}

} // namespace

entry_table *parse_kelvaron_file(const char *filepath, GError **error) {
  g_return_val_if_fail(filepath != NULL, nullptr);

  file_text contents;
  if (!read_text(filepath, contents, error))
    return nullptr;

  value_spans spans;
  spans.seen = {};
  spans.highest_key = -1;
  spans.accepted_lines = 0;
  const char *end = contents.text.data() + contents.text.size();
  for (const char *line = contents.text.data();
       const char *line_end = find_line_end(line, end); line = line_end + 2) {
    if (line != line_end)
      parse_record(line, line_end, spans);
  }

  if (spans.accepted_lines == 0) {
    g_set_error_literal(error, KELVARON_ERROR, -1, "no valid entries found");
    return nullptr;
  }
  return build_table(spans);
}
