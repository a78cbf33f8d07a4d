#include "kelvaron_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

GQuark kelvaron_error_quark() {
  return g_quark_from_static_string("kelvaron");
}

void free_entry(kelvaron_entry *entry) {
  if (entry == nullptr)
    return;
  g_free(entry->value);
  g_free(entry);
}

void free_entry_table(entry_table *table) {
  if (table == nullptr)
    return;
  for (kelvaron_entry *entry : table->slots)
    free_entry(entry);
  g_free(table);
}

const kelvaron_entry *find_entry(const entry_table &table, int32_t key) {
  if (key < 0 || key > MAX_KELVARON_KEY)
    return nullptr;
  return table.slots[static_cast<size_t>(key)];
}

namespace {

void set_file_error(GError **error, int errnum, const char *action,
                    const char *path) {
  g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(errnum),
              "failed to %s '%s': %s", action, path, g_strerror(errnum));
}

// Reads the file's text up to its first NUL byte: nothing after it is ever
// looked at, so a stream such as /dev/zero ends at once. Works for regular
// files, pipes and character devices alike. The text is NUL-terminated and
// its length stored in `length`.
char *read_text(const char *path, size_t *length, GError **error) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    set_file_error(error, errno, "open", path);
    return nullptr;
  }
  // Room for the whole of a regular file plus its NUL and one spare byte, so
  // that the read which sees the end of the file needs no second buffer.
  size_t capacity = 4096;
  struct stat info;
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    if (static_cast<uint64_t>(info.st_size) > MAX_KELVARON_FILE_SIZE) {
      close(fd);
      g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_FAILED,
                  "'%s' is larger than 64 MiB", path);
      return nullptr;
    }
    capacity = static_cast<size_t>(info.st_size) + 2;
  }
  char *text = static_cast<char *>(g_malloc(capacity));
  size_t used = 0;
  bool failed = false;
  for (;;) {
    if (capacity - used == 1) {
      if (used > MAX_KELVARON_FILE_SIZE) {
        g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_FAILED,
                    "'%s' is larger than 64 MiB", path);
        failed = true;
        break;
      }
      capacity *= 2;
      text = static_cast<char *>(g_realloc(text, capacity));
    }
    ssize_t got = read(fd, text + used, capacity - used - 1);
    if (got < 0) {
      if (errno == EINTR)
        continue;
      set_file_error(error, errno, "read", path);
      failed = true;
      break;
    }
    if (got == 0)
      break;
    const void *nul = memchr(text + used, '\0', static_cast<size_t>(got));
    if (nul != nullptr) {
      used = static_cast<size_t>(static_cast<const char *>(nul) - text);
      break;
    }
    used += static_cast<size_t>(got);
  }
  close(fd);
  if (failed) {
    g_free(text);
    return nullptr;
  }
  text[used] = '\0';
  *length = used;
  return text;
}

// Where the last accepted line of each key holds its value, in the file text.
// Values are copied only once the whole file is read, so a key written many
// times costs no allocation per line.
using value_spans = std::array<std::string_view, MAX_KELVARON_KEY + 1>;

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
bool parse_record(const char *line, const char *line_end, value_spans &spans) {
  const char *separator = find_separator(line, line_end);
  if (separator == nullptr)
    return false;
  const char *value = separator + 2;
  if (find_separator(value, line_end) != nullptr)
    return false;
  // The TAB that ends the key stops the number, so the key is read in place.
  gint64 key = g_ascii_strtoll(line, nullptr, 10);
  if (key < 0 || key > MAX_KELVARON_KEY)
    return false;
  spans[static_cast<size_t>(key)] =
      std::string_view(value, static_cast<size_t>(line_end - value));
  return true;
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
  auto *table = g_new0(entry_table, 1);
  for (size_t key = 0; key < spans.size(); ++key) {
    if (spans[key].data() == nullptr)
      continue;
    auto *entry = g_new(kelvaron_entry, 1);
    entry->key = static_cast<int32_t>(key);
    entry->value = g_strndup(spans[key].data(), spans[key].size());
    table->slots[key] = entry;
  }
  return table;
}

} // namespace

entry_table *parse_kelvaron_file(const char *filepath, GError **error) {
  g_return_val_if_fail(filepath != NULL, nullptr);

  size_t length = 0;
  char *text = read_text(filepath, &length, error);
  if (text == nullptr)
    return nullptr;

  value_spans spans{};
  size_t accepted = 0;
  const char *end = text + length;
  for (const char *line = text; const char *line_end = find_line_end(line, end);
       line = line_end + 2) {
    if (line != line_end && parse_record(line, line_end, spans))
      ++accepted;
  }

  entry_table *table = accepted > 0 ? build_table(spans) : nullptr;
  g_free(text);
  if (table == nullptr)
    g_set_error_literal(error, KELVARON_ERROR, -1, "no valid entries found");
  return table;
}
