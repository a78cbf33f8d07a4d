// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
#include "quote.h"

namespace {

// Longer quotes are cut: a message stays one readable line.
constexpr size_t MAX_QUOTE = 40;

bool printable(unsigned char byte) {
  return byte >= 0x20 && byte <= 0x7e && byte != '\\' && byte != '\'';
}

} // namespace

void append_escaped(GString *out, std::string_view bytes) {
  // Printable runs are copied whole: a call per byte would cost more than
  // the rest of a message.
  const char *run = bytes.data();
  const char *const end = run + bytes.size();
  for (const char *at = run; at < end; ++at) {
    const auto byte = static_cast<unsigned char>(*at);
    if (printable(byte))
      continue;
    g_string_append_len(out, run, at - run);
    run = at + 1;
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
      g_string_append_c(out, *at);
      break;
    default:
      g_string_append_printf(out, "\\x%02x", byte);
    }
  }
  g_string_append_len(out, run, end - run);
}

void append_quoted(GString *out, std::string_view bytes) {
  g_string_append_c(out, '\'');
  append_escaped(out, bytes.substr(0, MAX_QUOTE));
  g_string_append_c(out, '\'');
  if (bytes.size() > MAX_QUOTE)
    g_string_append_printf(out, " (%zu bytes in all)", bytes.size());
}

char *quote_bytes(std::string_view bytes) {
  GString *out = g_string_new(nullptr);
  append_quoted(out, bytes);
  return g_string_free(out, FALSE);
}
