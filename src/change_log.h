// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
//
// The record of every change in syslog: one message per write, saying which
// file changed, which fields from what to what, which other keys (by number
// only: their values may be secrets), and who made the change. The message
// is sent by hand, as one datagram that never blocks: glibc's syslog(3)
// waits on a full or stopped receiver, and falls back to the console.
#pragma once

#include <glib.h>

#include <sys/types.h>

#include <cstddef>
#include <string_view>

// A message is cut to this many bytes, the most a receiver must take
// (RFC 3164); the change list loses its tail, counted.
inline constexpr size_t MAX_LOG_MESSAGE = 1024;

// A write to log.
struct logged_change {
  const char *path;        // the file written
  std::string_view before; // its bytes before and after the write
  std::string_view after;
  const GArray *diffs; // of record_diff (record_edit.h), in key order
  const char *mode;    // "--repair" or "--undo" where given, else nullptr
};

// Who made it: the caller's numeric user ID, and the user sudo names, if
// any. No user-database lookup: a static build has none to call.
struct change_author {
  uid_t uid;
  const char *sudo_user; // nullptr when not under sudo
};

// The datagram: "<13>kelvaron_set[PID]: changed PATH (uid UID, ...): ..."
// with no timestamp, which the receiver adds from its own clock. No system
// call; the caller frees it.
GString *format_change_message(const logged_change &change,
                               const change_author &author, pid_t pid);

// Sends the message of `change` to /dev/log. A message no receiver takes
// (none there, a full or stopped one) is lost, and the run goes on.
void log_change(const logged_change &change);
