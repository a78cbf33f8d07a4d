// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
#include "replace/written_record.h"

#include "file_error.h"
#include "replace/names.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <utility>

namespace {

// The record's lines: "left sha256:HEX", then, where a file was replaced,
// "replaced sha256:HEX" when it was what the write before left, else
// "replaced-changed sha256:HEX".
constexpr std::string_view LEFT = "left sha256:";
constexpr std::string_view REPLACED = "replaced sha256:";
constexpr std::string_view REPLACED_CHANGED = "replaced-changed sha256:";
constexpr size_t HEX_SIZE = DIGEST_SIZE - 1;
// The longest record: both lines.
constexpr size_t MAX_RECORD =
    LEFT.size() + REPLACED_CHANGED.size() + 2 * (HEX_SIZE + 1);

// Takes "PREFIX HEX\n" off the front of `text` into `digest`.
bool take_line(std::string_view &text, std::string_view prefix,
               char (&digest)[DIGEST_SIZE]) {
  if (text.substr(0, prefix.size()) != prefix ||
      text.size() < prefix.size() + HEX_SIZE + 1 ||
      text[prefix.size() + HEX_SIZE] != '\n')
    return false;
  const std::string_view hex = text.substr(prefix.size(), HEX_SIZE);
  for (const char c : hex) {
    if (!g_ascii_isxdigit(c) || g_ascii_isupper(c))
      return false;
  }
  hex.copy(digest, HEX_SIZE);
  digest[HEX_SIZE] = '\0';
  text.remove_prefix(prefix.size() + HEX_SIZE + 1);
  return true;
}

bool parse_record(std::string_view text, written_record &record) {
  if (!take_line(text, LEFT, record.left))
    return false;
  if (text.empty())
    return true;
  record.replaced_was_left = take_line(text, REPLACED, record.replaced);
  return (record.replaced_was_left ||
          take_line(text, REPLACED_CHANGED, record.replaced)) &&
         text.empty();
}

// Without printf, which costs more than the rest of the record.
GString *format_record(const written_record &record) {
  GString *text = g_string_new(LEFT.data());
  g_string_append(text, record.left);
  g_string_append_c(text, '\n');
  if (record.replaced[0] != '\0') {
    g_string_append(text, record.replaced_was_left ? REPLACED.data()
                                                   : REPLACED_CHANGED.data());
    g_string_append(text, record.replaced);
    g_string_append_c(text, '\n');
  }
  return text;
}

} // namespace

void digest_of(std::string_view bytes, char (&digest)[DIGEST_SIZE]) {
  static constexpr char hex[] = "0123456789abcdef";
  GChecksum *checksum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(checksum, reinterpret_cast<const guchar *>(bytes.data()),
                    static_cast<gssize>(bytes.size()));
  // The digest's bytes, in hex by hand: g_checksum_get_string costs as
  // much again as the digest of a factory file.
  std::array<guint8, HEX_SIZE / 2> raw{};
  gsize length = raw.size();
  g_checksum_get_digest(checksum, raw.data(), &length);
  g_checksum_free(checksum);
  for (size_t i = 0; i < raw.size(); ++i) {
    digest[2 * i] = hex[raw[i] >> 4];
    digest[2 * i + 1] = hex[raw[i] & 0xf];
  }
  digest[HEX_SIZE] = '\0';
}

record_state read_written_record(int directory, const update_target &target,
                                 uid_t owner, written_record &record) {
  g_autofree char *name = record_name(target);
  if (name == nullptr)
    return record_state::none;
  const int fd =
      openat(directory, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return errno == ENOENT ? record_state::none : record_state::untrusted;
  struct stat info;
  std::array<char, MAX_RECORD + 1> text{};
  ssize_t got = -1;
  // Only a file its owner or root alone could have written tells the truth:
  // anyone else could make an undo put a version over their own change.
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
      (info.st_uid == owner || info.st_uid == 0) &&
      (info.st_mode & (S_IWGRP | S_IWOTH)) == 0)
    got = read(fd, text.data(), text.size());
  close(fd);
  if (got < 0 || static_cast<size_t>(got) > MAX_RECORD ||
      !parse_record({text.data(), static_cast<size_t>(got)}, record))
    return record_state::untrusted;
  return record_state::read;
}

bool left_by_last_write(const written_record &record,
                        const char (&digest)[DIGEST_SIZE]) {
  return strcmp(digest, record.left) == 0 ||
         (record.replaced_was_left && strcmp(digest, record.replaced) == 0);
}

bool write_written_record(int directory, const update_target &target,
                          const written_record &record, GError **error) {
  g_autofree char *name = record_name(target);
  if (name == nullptr)
    return true;
  g_autoptr(GString) text = format_record(record);
  temporary_file temporary{directory};
  temporary.fd = create_temporary(directory, target, 0600, temporary.name);
  const char *failed = nullptr;
  if (temporary.fd < 0)
    failed = "failed to create the record of the write beside";
  else if (!write_all(temporary.fd, {text->str, text->len}) ||
           fsync(temporary.fd) != 0 ||
           close(std::exchange(temporary.fd, -1)) != 0)
    failed = "failed to write the record of the write beside";
  else if (renameat(directory, temporary.name, directory, name) != 0)
    failed = "failed to put in place the record of the write beside";
  if (failed == nullptr) {
    temporary.renamed();
    if (fsync(directory) == 0)
      return true;
    failed = "failed to flush the directory of";
  }
  set_file_error(error, errno, failed, target.path);
  return false;
}

bool remove_written_record(int directory, const update_target &target) {
  g_autofree char *name = record_name(target);
  return name == nullptr || unlinkat(directory, name, 0) == 0 ||
         errno == ENOENT;
}
