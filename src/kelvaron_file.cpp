#include "kelvaron_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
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

constexpr size_t KEY_COUNT = MAX_KELVARON_KEY + 1;

// The fuzzing build makes both buffers tiny, so that short inputs reach
// every path of the reader.
#ifndef KELVARON_FIRST_READ_SIZE
#define KELVARON_FIRST_READ_SIZE 4096
#endif
#ifndef KELVARON_CHUNK_SIZE
#define KELVARON_CHUNK_SIZE (256 * 1024)
#endif

// A factory file fits the first read, and so needs no allocation, no fstat
// and no copy before its entries are made.
constexpr size_t FIRST_READ_SIZE = KELVARON_FIRST_READ_SIZE;

// A larger file is read through a buffer that stays in cache, which only a
// line longer than half of it grows. Reading it whole would cost a page fault
// per 4 KiB, more than parsing it.
constexpr size_t CHUNK_SIZE = KELVARON_CHUNK_SIZE;

void set_file_error(GError **error, int errnum, const char *action,
                    const char *path) {
  g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(errnum),
              "failed to %s '%s': %s", action, path, g_strerror(errnum));
}

void set_too_large_error(GError **error, const char *path) {
  g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_FAILED,
              "'%s' is larger than 64 MiB", path);
}

// Flags, one byte per key: setting one is a plain store, where a bit would
// be a read-modify-write that chains consecutive lines together.
using key_flags = std::array<bool, KEY_COUNT>;

// The value of the last accepted line of each key. A value is a view of the
// read buffer until the buffer is about to be reused, and only then copied:
// a key written many times costs no allocation per line. Only the flags
// start cleared; the arrays are read for flagged keys only.
struct value_store {
  key_flags seen{};      // keys with a value
  key_flags in_buffer{}; // keys whose value is still a view of the read buffer
  key_flags copied{};    // keys that own a copy buffer
  std::array<std::string_view, KEY_COUNT> values;
  std::array<char *, KEY_COUNT> copies;
  std::array<size_t, KEY_COUNT> copy_sizes;
  int32_t highest_key = -1;
  size_t accepted_lines = 0;

  value_store() {}
  value_store(const value_store &) = delete;
  value_store &operator=(const value_store &) = delete;
  ~value_store() {
    for (size_t key = 0; key < KEY_COUNT; ++key) {
      if (copied[key])
        g_free(copies[key]);
    }
  }

  void set(int32_t key, std::string_view value) {
    const auto slot = static_cast<size_t>(key);
    seen[slot] = true;
    in_buffer[slot] = true;
    values[slot] = value;
    if (key > highest_key)
      highest_key = key;
    ++accepted_lines;
  }

  // Copies the values that are views of the read buffer.
  void keep_buffered_values() {
    for (size_t key = 0; key < KEY_COUNT; ++key) {
      if (in_buffer[key])
        copy(key);
    }
    in_buffer = {};
  }

  void copy(size_t key) {
    const std::string_view value = values[key];
    if (!copied[key] || copy_sizes[key] < value.size()) {
      const size_t size = copied[key]
                              ? std::max(value.size(), 2 * copy_sizes[key])
                              : value.size() + 1;
      copies[key] = static_cast<char *>(
          g_realloc(copied[key] ? copies[key] : nullptr, size));
      copy_sizes[key] = size;
      copied[key] = true;
    }
    memcpy(copies[key], value.data(), value.size());
    values[key] = {copies[key], value.size()};
  }
};

// Which bytes of a block of 64 are TABs and CRs, bit i for byte i: the only
// bytes that matter to the shape of a line. Walking these bits is far cheaper
// than searching for each byte in turn, whose stops at random distances the
// processor cannot predict.
struct block_marks {
  uint64_t tabs = 0;
  uint64_t crs = 0;
};

constexpr size_t BLOCK_SIZE = 64;

#if defined(__SSE2__)
block_marks mark_block(const char *block) {
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i cr = _mm_set1_epi8('\r');
  block_marks marks;
  for (size_t i = 0; i < BLOCK_SIZE; i += 16) {
    const __m128i bytes =
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(block + i));
    const auto bits = [&](__m128i wanted) {
      return uint64_t{static_cast<uint16_t>(
                 _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, wanted)))}
             << i;
    };
    marks.tabs |= bits(tab);
    marks.crs |= bits(cr);
  }
  return marks;
}
#else
// Eight bytes at a time in plain integer arithmetic, for processors without
// SSE2 (armhf does not promise NEON).
block_marks mark_block(const char *block) {
  constexpr uint64_t ones = 0x0101010101010101;
  constexpr uint64_t lows = 0x7f7f7f7f7f7f7f7f;
  // Bit k set where byte k of the word equals `wanted`.
  const auto bits = [](uint64_t word, char wanted) {
    const uint64_t x = word ^ (ones * static_cast<unsigned char>(wanted));
    const uint64_t zeros = ~(((x & lows) + lows) | x | lows);
    return ((zeros >> 7) * 0x0102040810204080) >> 56;
  };
  block_marks marks;
  for (size_t i = 0; i < BLOCK_SIZE; i += 8) {
    uint64_t word;
    memcpy(&word, block + i, sizeof word);
    if constexpr (std::endian::native == std::endian::big)
      word = __builtin_bswap64(word);
    marks.tabs |= bits(word, '\t') << i;
    marks.crs |= bits(word, '\r') << i;
  }
  return marks;
}
#endif

// The same for the last, shorter block, padded with NUL bytes.
block_marks mark_tail(const char *block, size_t length) {
  std::array<char, BLOCK_SIZE> padded{};
  memcpy(padded.data(), block, length);
  return mark_block(padded.data());
}

// The key as g_ascii_strtoll reads it. Keys of one to three plain digits,
// nearly all of them, are read here, without a branch on their length.
gint64 read_key(const char *key, const char *separator) {
  const auto length = separator - key;
  // The separator's colon follows, so key[1] and key[2] are readable.
  const unsigned d0 = static_cast<unsigned char>(key[0]) - unsigned{'0'};
  const unsigned d1 = static_cast<unsigned char>(key[1]) - unsigned{'0'};
  const unsigned d2 = static_cast<unsigned char>(key[2]) - unsigned{'0'};
  const bool plain = length >= 1 && length <= 3 && d0 < 10 &&
                     (length < 2 || d1 < 10) & (length < 3 || d2 < 10);
  if (plain)
    return length == 1   ? d0
           : length == 2 ? d0 * 10 + d1
                         : d0 * 100 + d1 * 10 + d2;
  // The TAB that ends the key stops the number, so it is read in place.
  return g_ascii_strtoll(key, nullptr, 10);
}

// A line with exactly one separator: key, TAB colon, value.
void add_record(const char *line, const char *separator, const char *line_end,
                value_store &values) {
  gint64 key = read_key(line, separator);
  // The whole 64-bit value is checked: 2^32 is no key 0.
  if (key < 0 || key > MAX_KELVARON_KEY)
    return;
  const char *value = separator + 2;
  values.set(static_cast<int32_t>(key),
             {value, static_cast<size_t>(line_end - value)});
}

// The bytes read and not yet parsed into records, with where the parse
// stands, as offsets from `data` so that they survive a move.
struct read_buffer {
  std::array<char, FIRST_READ_SIZE> first;
  char *heap = nullptr;
  char *data = first.data();
  size_t capacity = FIRST_READ_SIZE;
  size_t used = 0;
  size_t line = 0;    // start of the line being parsed
  size_t scanned = 0; // where parsing goes on after the next read
  size_t separator = 0;
  int separators = 0; // in the line so far

  read_buffer() {}
  read_buffer(const read_buffer &) = delete;
  read_buffer &operator=(const read_buffer &) = delete;
  ~read_buffer() { g_free(heap); }

  // Makes room after the line being parsed, moving it to the start.
  void make_room(value_store &values) {
    values.keep_buffered_values();
    const size_t length = used - line;
    size_t size = heap == nullptr ? CHUNK_SIZE : capacity;
    while (2 * length > size)
      size *= 2;
    if (heap == nullptr) {
      heap = static_cast<char *>(g_realloc(nullptr, size));
      memcpy(heap, data + line, length);
    } else {
      memmove(heap, heap + line, length);
      if (size != capacity)
        heap = static_cast<char *>(g_realloc(heap, size));
    }
    data = heap;
    capacity = size;
    used = length;
    scanned -= line;
    separator -= separators > 0 ? line : 0;
    line = 0;
  }
};

// Parses what the last read added, taking up the line where the previous
// call stopped, so that a long line read piece by piece is scanned once.
// The last byte waits for the next read: a TAB or a CR is known for what it
// is only with the byte after it, and no line ends at its last byte.
void parse_lines(read_buffer &buffer, value_store &values) {
  const char *data = buffer.data;
  const char *const end = data + buffer.used - 1;
  const char *line = data + buffer.line;
  const char *separator = data + buffer.separator;
  int separators = buffer.separators;
  for (const char *block = data + buffer.scanned; block < end;
       block += BLOCK_SIZE) {
    const auto length = static_cast<size_t>(end - block);
    const block_marks marks =
        length >= BLOCK_SIZE ? mark_block(block) : mark_tail(block, length);
    for (uint64_t marked = marks.tabs | marks.crs; marked != 0;
         marked &= marked - 1) {
      const char *p = block + std::countr_zero(marked);
      if (*p == '\t') {
        if (p[1] == ':' && separators++ == 0)
          separator = p;
      } else if (p[1] == '\n') {
        // Also an empty line, which has no separator. A CR alone is part of
        // its line.
        if (separators == 1)
          add_record(line, separator, p, values);
        line = p + 2;
        separators = 0;
      }
    }
  }
  buffer.line = static_cast<size_t>(line - data);
  // A line that starts with the last byte starts after it.
  buffer.scanned = std::max(buffer.used - 1, buffer.line);
  buffer.separator = static_cast<size_t>(separator - data);
  buffer.separators = separators;
}

bool regular_file_too_large(int fd) {
  struct stat info;
  return fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
         static_cast<uint64_t>(info.st_size) > MAX_KELVARON_FILE_SIZE;
}

// Reads the file up to its first NUL byte, parsing it as it comes: nothing
// after a NUL byte is ever looked at, so a stream such as /dev/zero ends at
// once. Regular files, pipes and character devices are read alike.
bool read_records(int fd, const char *path, read_buffer &buffer,
                  value_store &values, GError **error) {
  size_t total = 0;
  for (;;) {
    if (buffer.used == buffer.capacity) {
      if (buffer.heap == nullptr && regular_file_too_large(fd)) {
        set_too_large_error(error, path);
        return false;
      }
      buffer.make_room(values);
    }
    char *from = buffer.data + buffer.used;
    ssize_t got = read(fd, from, buffer.capacity - buffer.used);
    if (got < 0) {
      if (errno == EINTR)
        continue;
      set_file_error(error, errno, "read", path);
      return false;
    }
    if (got == 0)
      return true;
    const void *nul = memchr(from, '\0', static_cast<size_t>(got));
    const size_t length =
        nul != nullptr
            ? static_cast<size_t>(static_cast<const char *>(nul) - from)
            : static_cast<size_t>(got);
    total += length;
    if (total > MAX_KELVARON_FILE_SIZE) {
      set_too_large_error(error, path);
      return false;
    }
    buffer.used += length;
    if (buffer.used > 0)
      parse_lines(buffer, values);
    if (nul != nullptr)
      return true;
  }
}

entry_table *build_table(const value_store &values) {
  entry_table *table = new_entry_table(values.highest_key);
  for (int32_t key = 0; key <= values.highest_key; ++key) {
    const auto slot = static_cast<size_t>(key);
    if (values.seen[slot])
      table->slots[slot] = new_entry(key, values.values[slot]);
  }
  return table;
}

} // namespace

entry_table *parse_kelvaron_file(const char *filepath, GError **error) {
  g_return_val_if_fail(filepath != NULL, nullptr);

  int fd = open(filepath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    set_file_error(error, errno, "open", filepath);
    return nullptr;
  }
  // The values of a file that fits the first read are still views of it.
  read_buffer buffer;
  value_store values;
  bool read = read_records(fd, filepath, buffer, values, error);
  close(fd);
  if (!read)
    return nullptr;
  if (values.accepted_lines == 0) {
    g_set_error_literal(error, KELVARON_ERROR, -1, "no valid entries found");
    return nullptr;
  }
  return build_table(values);
}
