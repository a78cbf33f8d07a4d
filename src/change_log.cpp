// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
#include "change_log.h"

#include "fields.h"
#include "kelvaron_file.h"
#include "quote.h"
#include "record_edit.h"

#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace {

constexpr char LOG_IDENT[] = "kelvaron_set";
constexpr char LOG_SOCKET[] = "/dev/log";

// A longer path is shown by its last bytes, which name the file. With
// the other parts of the head at their longest, the head stays well within
// MAX_LOG_MESSAGE.
constexpr size_t MAX_LOGGED_PATH = 160;

// Room kept for " and N more" after the last item shown.
constexpr size_t REST_ROOM = 16;

// The change list, item by item, as long as it fits the message: each is
// written in place, and taken back when it does not fit.
struct change_list {
  GString *message;
  size_t shown = 0;
  size_t rest = 0;
  size_t start = 0; // of the item being written, with its separator

  // Where the next item is written.
  GString *begin() {
    start = message->len;
    if (shown > 0)
      append_text(message, ", ");
    return message;
  }
  // Keeps the item written since begin(), or counts it when it does not
  // fit, nor anything after it.
  void end() {
    if (rest == 0 && message->len + REST_ROOM <= MAX_LOG_MESSAGE) {
      ++shown;
      return;
    }
    g_string_truncate(message, start);
    ++rest;
  }
  void finish() {
    if (shown == 0 && rest == 0)
      append_text(message, "no value changed");
    else if (rest > 0) {
      append_text(message, shown > 0 ? " and " : "");
      append_decimal(message, rest);
      append_text(message, " more");
    }
  }
};

void append_value(GString *out, const char *value, const char *none) {
  if (value != nullptr)
    append_quoted(out, value);
  else
    append_text(out, none);
}

void ignore_line(void *, std::string_view, const line_reading &) {}
void ignore_end(void *, std::string_view, bool) {}

// The production date of the file `bytes`, as kelvaron_info shows it.
void append_date(GString *out, std::string_view bytes) {
  const read_observer observer{nullptr, ignore_line, ignore_end};
  entry_table_ptr table(parse_kelvaron_bytes(bytes, observer, nullptr));
  if (!table)
    table.reset(new_entry_table());
  append_quoted(out, format_production_date(production_date_row(), *table));
}

// The fields that changed, in catalogue order, with their values before
// and after; then the other keys, by number.
void append_changes(change_list &list, const logged_change &change) {
  const GArray *diffs = change.diffs;
  for (const field_def &row : field_defs) {
    for (guint i = 0; i < diffs->len; ++i) {
      const auto &diff = g_array_index(diffs, record_diff, i);
      if (field_of_key(diff.key) != &row)
        continue;
      if (row.kind == field_kind::record) {
        GString *item = list.begin();
        append_text(item, row.name);
        g_string_append_c(item, ' ');
        append_value(item, diff.old_value, "(none)");
        append_text(item, " -> ");
        append_value(item, diff.new_value, "(removed)");
        list.end();
      } else {
        // One item for all of the date's keys.
        GString *item = list.begin();
        append_text(item, row.name);
        g_string_append_c(item, ' ');
        append_date(item, change.before);
        append_text(item, " -> ");
        append_date(item, change.after);
        list.end();
        break;
      }
    }
  }
  for (guint i = 0; i < diffs->len; ++i) {
    const int32_t key = g_array_index(diffs, record_diff, i).key;
    if (field_of_key(key) == nullptr) {
      GString *item = list.begin();
      append_text(item, "key ");
      append_decimal(item, key);
      list.end();
    }
  }
}

void append_path(GString *out, std::string_view path) {
  if (path.size() > MAX_LOGGED_PATH) {
    append_text(out, "...");
    path.remove_prefix(path.size() - MAX_LOGGED_PATH);
  }
  append_escaped(out, path);
}

} // namespace

GString *format_change_message(const logged_change &change,
                               const change_author &author, pid_t pid) {
  GString *out = g_string_sized_new(256);
  g_string_append_c(out, '<');
  append_decimal(out, LOG_USER | LOG_NOTICE);
  g_string_append_c(out, '>');
  append_text(out, LOG_IDENT);
  g_string_append_c(out, '[');
  append_decimal(out, pid);
  append_text(out, "]: changed ");
  append_path(out, change.path);
  append_text(out, " (uid ");
  append_decimal(out, author.uid);
  if (author.sudo_user != nullptr) {
    append_text(out, ", SUDO_USER ");
    append_quoted(out, author.sudo_user);
  }
  if (change.mode != nullptr) {
    append_text(out, ", ");
    append_text(out, change.mode);
  }
  append_text(out, "): ");
  change_list list{out};
  append_changes(list, change);
  list.finish();
  return out;
}

void log_change(const logged_change &change) {
  // The path as a reader of the log needs it: from the root.
  g_autofree char *absolute =
      change.path[0] == '/' ? nullptr
                            : g_canonicalize_filename(change.path, nullptr);
  logged_change logged = change;
  if (absolute != nullptr)
    logged.path = absolute;
  GString *message =
      format_change_message(logged, {getuid(), getenv("SUDO_USER")}, getpid());
  // Not blocking, at the socket and at the send: a receiver that does not
  // read must not hold up the writer, whose change is already made.
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd >= 0) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, LOG_SOCKET, sizeof LOG_SOCKET);
    sendto(fd, message->str, message->len, MSG_DONTWAIT | MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr *>(&address), sizeof address);
    close(fd);
  }
  g_string_free(message, TRUE);
}
