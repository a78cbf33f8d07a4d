// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
#include "replace/directory_lock.h"

#include "file_error.h"

#include <errno.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/time.h>

namespace {

void on_tick(int) {}

// False with errno set.
bool set_alarm_handler(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  return sigaction(SIGALRM, &action, nullptr) == 0;
}

// Starts a tick every tenth of a second; false with errno set, since
// without the ticks a blocking flock would wait for ever.
bool start_ticks() {
  // A caller's blocked SIGALRM, which exec keeps, would stop the ticks.
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  const itimerval every_tenth{{0, 100000}, {0, 100000}};
  return set_alarm_handler(on_tick) &&
         sigprocmask(SIG_UNBLOCK, &alarm, nullptr) == 0 &&
         setitimer(ITIMER_REAL, &every_tenth, nullptr) == 0;
}

// Stops the ticks. A tick may still be on its way after the timer stops
// (valgrind and qemu deliver late): ignored, not restored to the default,
// which would end the run. Neither call is checked: where one fails, a
// tick only runs the handler that does nothing.
void stop_ticks() {
  const itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  set_alarm_handler(SIG_IGN);
}

// Blocks in flock until the lock is taken or `wait_seconds` have passed.
// Returns 0, EWOULDBLOCK when the wait ran out, or the errno of flock or
// of the ticks' setting.
int wait_for_lock(int directory, const char *directory_path,
                  unsigned wait_seconds, void (*waiting)(const char *)) {
  // A blocking flock keeps the waiters' turns; ticks interrupt it to look
  // at the time. A tick that comes before the flock blocks is followed by
  // another.
  if (!start_ticks()) {
    const int errnum = errno;
    stop_ticks();
    return errnum;
  }
  const gint64 start = g_get_monotonic_time();
  const gint64 limit = gint64{wait_seconds} * G_USEC_PER_SEC;
  bool told = false;
  int errnum = EWOULDBLOCK;
  for (;;) {
    if (flock(directory, LOCK_EX) == 0) {
      errnum = 0;
      break;
    }
    if (errno != EINTR) {
      errnum = errno;
      break;
    }
    const gint64 waited = g_get_monotonic_time() - start;
    if (waited >= limit)
      break;
    if (!told && waited >= G_USEC_PER_SEC) {
      waiting(directory_path);
      told = true;
    }
  }
  stop_ticks();
  return errnum;
}

} // namespace

GQuark lock_error_quark() {
  return g_quark_from_static_string("kelvaron-lock");
}

bool lock_directory(int directory, const char *directory_path,
                    const char *file_path, unsigned wait_seconds,
                    void (*waiting)(const char *directory_path),
                    GError **error) {
  // Nearly always free: then no timer is set.
  if (flock(directory, LOCK_EX | LOCK_NB) == 0)
    return true;
  int errnum = errno;
  if (errnum == EWOULDBLOCK && wait_seconds > 0)
    errnum = wait_for_lock(directory, directory_path, wait_seconds, waiting);
  if (errnum == 0)
    return true;
  if (errnum != EWOULDBLOCK)
    set_file_error(error, errnum, "failed to lock the directory of", file_path);
  else if (wait_seconds == 0)
    g_set_error(error, LOCK_ERROR, LOCK_ERROR_HELD,
                "another process holds the lock of '%s'; nothing was written",
                directory_path);
  else
    g_set_error(error, LOCK_ERROR, LOCK_ERROR_HELD,
                "another process still holds the lock of '%s' after %u s; "
                "nothing was written",
                directory_path, wait_seconds);
  return false;
}
