// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
// The factory data file: its format constants, the loader and the table of
// records it builds.
#pragma once

#include <glib.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#ifndef DEFAULT_KELVARON_FILE_PATH
#define DEFAULT_KELVARON_FILE_PATH                                             \
  "/lib/persistent/var/lib/factory/Kelvaron.txt"
#endif

inline constexpr const char *DEFAULT_KELVARON_FILE = DEFAULT_KELVARON_FILE_PATH;

// Keys 0 to 256 inclusive are accepted: 257 values.
inline constexpr int32_t MAX_KELVARON_KEY = 256;

// A file larger than this is refused rather than read: a factory file holds a
// few hundred bytes, so anything this big is not one.
inline constexpr size_t MAX_KELVARON_FILE_SIZE = size_t{64} * 1024 * 1024;

// The loader reads the file this many bytes at a time; a factory file fits
// one read. The fuzzing build makes it tiny, so that short inputs reach every
// path of the reader.
#ifndef READ_SIZE_BYTES
#define READ_SIZE_BYTES (size_t{64} * 1024)
#endif
inline constexpr size_t READ_SIZE = READ_SIZE_BYTES;

// Error domain of the loader's own failures. It is registered when first
// used: a run that fails on nothing never pays for it.
GQuark kelvaron_error_quark();
#define KELVARON_ERROR (kelvaron_error_quark())
enum kelvaron_error_code : int {
  KELVARON_ERROR_NO_ENTRIES = -1, // "no valid entries found"
  KELVARON_ERROR_TOO_LARGE = -2,  // more than MAX_KELVARON_FILE_SIZE bytes
};

// One accepted record. The entry and its value text are one block, which a
// later line with the same key reuses when its value fits.
struct kelvaron_entry {
  int32_t key;
  char *value;     // owned: NUL-terminated, in the entry's block
  size_t length;   // of value
  size_t capacity; // the longest value the block holds
};

void free_entry(kelvaron_entry *entry);

// The key itself indexes the slots. The table owns its entries: those in
// the room its caller lent it (see table_storage) stay there, the others
// are its allocations.
struct entry_table {
  std::array<kelvaron_entry *, MAX_KELVARON_KEY + 1> slots;
  // Past the highest key stored: the slots from here on are empty.
  size_t used_slots;
  // The lent room for entries, [lent_begin, lent_end), and where its free
  // part starts; all null in a table from new_entry_table.
  char *lent_begin;
  char *lent_next;
  char *lent_end;
};

entry_table *new_entry_table();
void free_entry_table(entry_table *table);

struct entry_table_deleter {
  void operator()(entry_table *table) const { free_entry_table(table); }
};
using entry_table_ptr = std::unique_ptr<entry_table, entry_table_deleter>;

// Stores `value` under `key` (0 to MAX_KELVARON_KEY), in place of any value
// stored before.
void store_entry(entry_table &table, int32_t key, std::string_view value);

// The number at the start of `text`, as g_ascii_strtoll reads it in base 10:
// leading white space, a sign, digits up to the first non-digit, 0 when there
// are none, the nearest limit beyond 64 bits. The byte after `text` must end
// a number (a TAB colon or a NUL), so that `text` can be read in place.
gint64 parse_number(std::string_view text);

// The number that `text` writes as plain decimal digits (one or more, and
// nothing else), read as parse_number reads it; nothing when it is not
// plain digits. The same condition as parse_number's on the byte after.
std::optional<gint64> parse_plain_number(std::string_view text);

// The entry stored under `key`, or nullptr.
const kelvaron_entry *find_entry(const entry_table &table, int32_t key);

// Why `value` cannot be written as a record's value so that the reader
// reads it back as itself, or nullptr when it can.
const char *value_fault(std::string_view value);

// Appends the line that the reader reads as record `key` (0 to
// MAX_KELVARON_KEY) holding `value`, which value_fault accepts.
void append_record_line(GString *out, int32_t key, std::string_view value);

// What the line rules make of one line.
enum class line_kind : uint8_t {
  empty,              // skipped
  record,             // accepted
  no_separator,       // dropped: no TAB colon
  several_separators, // dropped: more than one TAB colon
  key_out_of_range,   // dropped: key not in 0 to MAX_KELVARON_KEY
};

struct line_reading {
  line_kind kind;
  int32_t key;           // of a record
  const char *separator; // the first TAB colon, or nullptr
};

// Told about everything the loader reads, in file order, for a program
// that explains a file. The views are valid during the call only.
struct read_observer {
  void *context;
  // Every line that ends in CR LF, empty ones too: its text without the
  // CR LF, and what the rules made of it.
  void (*line)(void *context, std::string_view text,
               const line_reading &reading);
  // The bytes after the last CR LF, which are ignored, and whether a NUL
  // byte ended the file right after them.
  void (*end)(void *context, std::string_view ignored, bool at_nul);
};

// Room for a table, its entries and the loader's first read, which a
// program that loads one file (kelvaron_info) lends the loader: a factory
// file then loads without a single allocation, whose functions would bind
// at start-up (the start-up rule, in kelvaron_info.cpp). A file whose
// entries or lines do not fit goes on in allocated blocks, as any load.
// Zeroed before its one load (static storage, or value-initialised).
inline constexpr size_t LENT_ENTRY_BYTES = 4096;
struct table_storage {
  entry_table table;
  alignas(kelvaron_entry) char entries[LENT_ENTRY_BYTES];
  char first_read[READ_SIZE];
};

// Reads and parses the file at `filepath`. Returns the table, owned by the
// caller, or nullptr with `error` set: in G_FILE_ERROR when the file cannot
// be read (G_FILE_ERROR_NOENT when it does not exist), or in KELVARON_ERROR
// when it is too large or no line was accepted.
entry_table *parse_kelvaron_file(const char *filepath, GError **error);

// The same into `storage` (see table_storage), used for one load only:
// returns &storage.table, or nullptr with `error` set. The table's blocks
// beyond the storage are freed by release_table_storage, also after a
// failure.
entry_table *parse_kelvaron_file_into(const char *filepath,
                                      table_storage &storage, GError **error);
void release_table_storage(table_storage &storage);

// The same, telling `observer` what it reads.
entry_table *parse_kelvaron_file_observed(const char *filepath,
                                          const read_observer &observer,
                                          GError **error);

// The same over `bytes`, which the caller has read whole: the same lines,
// the same verdict, the same calls to `observer`. Size limits are the
// caller's.
entry_table *parse_kelvaron_bytes(std::string_view bytes,
                                  const read_observer &observer,
                                  GError **error);

// The same rules over `bytes`, with the same calls to `observer`, building
// no table: for a program that needs where the lines are, not their values.
void observe_kelvaron_bytes(std::string_view bytes,
                            const read_observer &observer);
