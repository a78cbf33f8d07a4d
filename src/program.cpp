// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
#include "program.h"

#include <glib.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdint>

namespace {

// The character sets in which g_print writes ASCII unchanged: UTF-8, which
// it writes as it is, and the C locale's ASCII, which it converts to
// itself. Only these names: one that merely looks like them may name a
// converting set (CHARSET can name any, EBCDIC too).
constexpr const char *unchanging_charsets[] = {"UTF-8", "ANSI_X3.4-1968"};

// Compared by hand: strcmp would bind another function at start-up (the
// start-up rule, in kelvaron_info.cpp).
bool same_name(const char *name, const char *wanted) {
  for (; *name == *wanted; ++name, ++wanted) {
    if (*name == '\0')
      return true;
  }
  return false;
}

// Whether every byte is ASCII and none is NUL, where g_print's "%s" would
// stop. Eight bytes at a time, as two words: a byte's top bit shows in its
// word when the byte is not ASCII, and in the borrow term when it is 0.
bool plain_ascii(const char *text, size_t length) {
  constexpr uint32_t low_bits = 0x01010101;
  constexpr uint32_t top_bits = 0x80808080;
  uint32_t seen = 0;
  size_t at = 0;
  for (; at + 2 * sizeof seen <= length; at += 2 * sizeof seen) {
    uint32_t first;
    uint32_t second;
    memcpy(&first, text + at, sizeof first);
    memcpy(&second, text + at + sizeof first, sizeof second);
    seen |= first | ((first - low_bits) & ~first) | second |
            ((second - low_bits) & ~second);
  }
  for (; at < length; ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte == 0 || byte > 0x7f)
      return false;
  }
  return (seen & top_bits) == 0;
}

} // namespace

bool charset_keeps_ascii() {
  const char *charset = nullptr;
  g_get_charset(&charset);
  for (const char *wanted : unchanging_charsets) {
    if (same_name(charset, wanted))
      return true;
  }
  return false;
}

// A signal's interruption and a short write (a pipe, a terminal) go on
// with the rest.
int write_all(const char *bytes, size_t length) {
  while (length > 0) {
    const ssize_t written = write(STDOUT_FILENO, bytes, length);
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return errno;
    }
    bytes += written;
    length -= static_cast<size_t>(written);
  }
  return 0;
}

void print_usage_head(const char *banner, const char *message) {
  g_printerr("%s\n", banner);
  if (message != nullptr)
    g_printerr("Error: %s\n", message);
}

void report_write_failure(int errnum) {
  g_printerr("Could not write output, %s\n", g_strerror(errnum));
}

bool write_output(const char *text, size_t length) {
  // g_print validates, copies and converts even what it writes unchanged:
  // on the unit that costs more than the rest of a run.
  int write_errno;
  if (plain_ascii(text, length) && charset_keeps_ascii()) {
    write_errno = write_all(text, length);
  } else {
    g_print("%s", text);
    write_errno = stdout_write_errno();
  }
  if (write_errno == 0)
    return true;
  report_write_failure(write_errno);
  return false;
}

void exit_usage_error(const char *message) {
  if (message != UNSUPPORTED_OPTION)
    g_printerr("%s: %s\n", prog_name, message);
  g_printerr("Try '%s --help'.\n", prog_name);
  exit(USAGE_ERROR_STATUS);
}

void exit_version(const char *name) {
  g_print("%s (kelvaron_info) %s\n", name, KELVARON_VERSION);
  exit_after_stdout();
}

void exit_after_stdout() {
  if (const int write_errno = stdout_write_errno()) {
    report_write_failure(write_errno);
    exit(1);
  }
  exit(0);
}
