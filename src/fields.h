// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
// The field catalogue: the fields a user can ask for, where each finds its
// value, and how a field is written in each output format.
#pragma once

#include "kelvaron_file.h"
#include "production_date.h"

#include <glib.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

enum output_fmt : uint8_t {
  OUTPUT_FMT_RAW = 0,
  OUTPUT_FMT_KEYVALUE = 1,
  OUTPUT_FMT_STANDARD = 2,
  OUTPUT_FMT_FULL = 3,
};

// Between the values of the raw format.
inline constexpr std::string_view RAW_SEPARATOR = " ";

// Sets `fmt` from its name, ignoring ASCII case; false if none matches.
bool output_fmt_from_name(const char *name, output_fmt *fmt);

struct field_def;

// Gives a value composed from several records, as text the caller does not
// own, or nothing (a null view).
using field_format_fn = std::string_view (*)(const field_def &row,
                                             const entry_table &table);

// Where a row's value comes from. Every place that treats rows apart
// switches on it, so that the compiler lists what a new kind must handle.
enum class field_kind : uint8_t {
  record,          // the record under the row's key
  production_date, // composed by the row's hook from the date records
};

// Texts are views of NUL-terminated literals, so that their lengths cost
// nothing at run time.
struct field_def {
  field_kind kind;
  int32_t key; // of a record row; -1 for a composed one
  std::string_view name;
  std::string_view description;
  field_format_fn format; // the hook that composes a row that is no record
};

// The record of the MAC, whose value the address rules judge
// (value_rules.h).
inline constexpr int32_t MAC_KEY = 2;

inline constexpr auto field_defs = std::to_array<field_def>({
    {field_kind::record, 0, "HWID", "Ulvo Hardware ID (HWID)", nullptr},
    {field_kind::record, 1, "BoardID", "Factory serial number", nullptr},
    {field_kind::record, MAC_KEY, "MAC", "Ulvo MAC / SERNO", nullptr},
    {field_kind::production_date, -1, "ProductionDate",
     "Date unit was produced", format_production_date},
});

// The row of the production date.
const field_def &production_date_row();

// The catalogue's row that holds the record `key`: its record row, or the
// production date's for one of the date's keys; nullptr for another key.
const field_def *field_of_key(int32_t key);

// The fields' names in catalogue order, joined by ", " and by `last_join`
// before the last one ("HWID, BoardID, MAC or ProductionDate"); owned by
// the caller.
char *field_names(const char *last_join);

// The row whose name equals `name`, ignoring ASCII case, or nullptr.
const field_def *find_field(const char *name);

// The row's value; a missing record gives "".
std::string_view resolve_field(const field_def &row, const entry_table &table);

struct g_free_deleter {
  void operator()(void *block) const { g_free(block); }
};

// Everything a run prints, gathered so that it is written once at the end.
// In the room it holds while the text fits, which a factory file's fields
// do, so that the run allocates nothing; past it in a block grown with
// g_realloc, never a GString, whose header would start GLib's slice
// allocator (the start-up rule, in kelvaron_info.cpp).
struct field_output {
  std::unique_ptr<char, g_free_deleter> grown; // once the text outgrows room
  char room[1024];
  size_t length = 0; // of the text, without its NUL
  size_t capacity = sizeof room;
  unsigned rendered = 0;

  // The text, NUL-terminated once a field is rendered.
  const char *text() const { return grown ? grown.get() : room; }
};

void render_field(const field_def &row, std::string_view value, output_fmt fmt,
                  field_output &output);
