// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
/* full_limit FILE: prints what `kelvaron_info -H FILE -o full hwid boardid
 * mac productiondate` prints for a well-formed factory file, with the C
 * library alone: read whole, each CR LF line's key read in place, the lines
 * laid out by hand and written at once. The least a program doing that
 * work can cost, and so the static build's limit; it checks nothing that
 * such a file does not need. */
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

enum { KEYS = 12, FILE_ROOM = 64 * 1024 };

static char file[FILE_ROOM];
static char out[1024];
static const char *values[KEYS];
static size_t lengths[KEYS];

static char *put(char *at, const char *text, size_t length) {
  memcpy(at, text, length);
  return at + length;
}

static char *pad(char *at, size_t length, size_t width) {
  while (length++ < width)
    *at++ = ' ';
  return at;
}

/* "%15s: %-20s (%s)\n" */
static char *line(char *at, const char *name, const char *value, size_t length,
                  const char *description) {
  size_t name_length = strlen(name);
  at = pad(at, name_length, 15);
  at = put(at, name, name_length);
  at = put(at, ": ", 2);
  at = put(at, value, length);
  at = pad(at, length, 20);
  at = put(at, " (", 2);
  at = put(at, description, strlen(description));
  return put(at, ")\n", 2);
}

/* The value of a date record within [min, max], or -1. */
static int number(int key, int min, int max) {
  int value = 0;
  if (values[key] == NULL || lengths[key] == 0)
    return -1;
  for (size_t i = 0; i < lengths[key]; ++i) {
    if (values[key][i] < '0' || values[key][i] > '9' || value > max)
      return -1;
    value = value * 10 + (values[key][i] - '0');
  }
  return value >= min && value <= max ? value : -1;
}

static char *digits(char *at, int value, int width, char after) {
  for (int i = width; i > 0; --i) {
    at[i - 1] = (char)('0' + value % 10);
    value /= 10;
  }
  at[width] = after;
  return at + width + 1;
}

int main(int argc, char **argv) {
  if (argc != 2)
    return 2;
  int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return 1;
  size_t used = 0;
  ssize_t got;
  while ((got = read(fd, file + used, sizeof file - used)) > 0)
    used += (size_t)got;
  close(fd);

  for (const char *at = file, *end = file + used, *cr;
       (cr = memchr(at, '\r', (size_t)(end - at))) != NULL; at = cr + 2) {
    if (cr + 1 == end || cr[1] != '\n')
      break;
    int key = 0;
    const char *p = at;
    for (; p < cr && *p >= '0' && *p <= '9' && key < KEYS; ++p)
      key = key * 10 + (*p - '0');
    if (p == at || key >= KEYS || cr - p < 2 || p[0] != '\t' || p[1] != ':')
      continue;
    values[key] = p + 2;
    lengths[key] = (size_t)(cr - p - 2);
  }

  static const char *const names[] = {"HWID", "BoardID", "MAC"};
  static const char *const descriptions[] = {
      "Ulvo Hardware ID (HWID)", "Factory serial number", "Ulvo MAC / SERNO"};
  char *at = out;
  for (int key = 0; key < 3; ++key)
    at = line(at, names[key], values[key] ? values[key] : "", lengths[key],
              descriptions[key]);

  char date[24];
  const char *text = "<INVALID>";
  size_t length = 9;
  int year = number(7, 2016, 2038), month = number(8, 1, 12),
      day = number(9, 1, 31), hour = number(10, 0, 23),
      minute = number(11, 0, 59);
  if (year >= 0 && month >= 0 && day >= 0 && hour >= 0 && minute >= 0) {
    char *d = digits(date, year, 4, '-');
    d = digits(d, month, 2, '-');
    d = digits(d, day, 2, ' ');
    d = digits(d, hour, 2, ':');
    d = digits(d, minute, 2, ':');
    d = digits(d, 0, 2, '\0');
    text = date;
    length = (size_t)(d - 1 - date);
  }
  at = line(at, "ProductionDate", text, length, "Date unit was produced");
  return write(STDOUT_FILENO, out, (size_t)(at - out)) == at - out ? 0 : 1;
}
