// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
#include "quote.h"

namespace {

bool printable_ascii(unsigned char byte) {
  return byte >= 0x20 && byte <= 0x7e;
}

bool printable(unsigned char byte) {
  return printable_ascii(byte) && byte != '\\' && byte != '\'';
}

// Escapes each byte that `keep` does not keep.
template <class keep_type>
char *write_escaped_unless(char *out, std::string_view bytes,
                           const keep_type &keep) {
  static constexpr char hex_digits[] = "0123456789abcdef";
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (keep(byte)) {
      *out++ = c;
      continue;
    }
    *out++ = '\\';
    switch (byte) {
    case '\t':
      *out++ = 't';
      break;
    case '\r':
      *out++ = 'r';
      break;
    case '\n':
      *out++ = 'n';
      break;
    case '\\':
    case '\'':
      *out++ = c;
      break;
    default:
      *out++ = 'x';
      *out++ = hex_digits[byte >> 4];
      *out++ = hex_digits[byte & 0xf];
    }
  }
  return out;
}

} // namespace

char *write_escaped(char *out, std::string_view bytes) {
  return write_escaped_unless(out, bytes, printable);
}

void append_message(GString *out, std::string_view text) {
  append_written(out, max_escaped_size(text.size()), [&](char *at) {
    return write_escaped_unless(at, text, printable_ascii);
  });
}

char *write_quoted(char *out, std::string_view bytes) {
  static constexpr std::string_view in_all_head = " (";
  static constexpr std::string_view in_all_tail = " bytes in all)";
  *out++ = '\'';
  // Cut before escaping, so no escape is split.
  out = write_escaped(out, bytes.substr(0, MAX_QUOTE));
  *out++ = '\'';
  if (bytes.size() > MAX_QUOTE) {
    out = write_text(out, in_all_head);
    out = write_number(out, bytes.size());
    out = write_text(out, in_all_tail);
  }
  return out;
}

void append_escaped(GString *out, std::string_view bytes) {
  append_written(out, max_escaped_size(bytes.size()),
                 [&](char *at) { return write_escaped(at, bytes); });
}

void append_quoted(GString *out, std::string_view bytes) {
  append_written(out, max_quoted_size(bytes.size()),
                 [&](char *at) { return write_quoted(at, bytes); });
}

char *quote_bytes(std::string_view bytes) {
  GString *out = g_string_new(nullptr);
  append_quoted(out, bytes);
  // The caller owns the returned text and releases it with g_free.
  return g_string_free(out, FALSE);
}
