// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
#include "replace/file_lease.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>

namespace {

// The breaks of any lease so far: whether one came between two calls.
volatile sig_atomic_t breaks = 0;

void on_break(int, siginfo_t *, void *) {
  breaks = breaks + 1;
}

} // namespace

lease_outcome take_read_lease(int fd) {
  // The handler before the lease: a break can come as soon as it is held.
  struct sigaction action {};
  action.sa_sigaction = on_break;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  // A caller's blocked SIGIO, which exec keeps, would hide the break.
  sigset_t io;
  sigemptyset(&io);
  sigaddset(&io, SIGIO);
  if (sigaction(SIGIO, &action, nullptr) != 0 ||
      sigprocmask(SIG_UNBLOCK, &io, nullptr) != 0 ||
      fcntl(fd, F_SETSIG, SIGIO) != 0)
    return lease_outcome::unavailable;
  if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0)
    return lease_outcome::held;
  // EAGAIN: open for writing (or mapped shared and writable) elsewhere.
  // Anything else (EACCES, EINVAL, ENOLCK) is a lease not to be had here.
  return errno == EAGAIN ? lease_outcome::open_for_writing
                         : lease_outcome::unavailable;
}

bool lease_broken(int fd) {
  // Asked only once a break has come, to keep the calls of a run that no
  // other program disturbs: a break pending, or one whose wait ran out and
  // removed the lease.
  return breaks != 0 && fcntl(fd, F_GETLEASE) == F_UNLCK;
}

bool give_up_lease(int fd) {
  const sig_atomic_t before = breaks;
  const bool broken = lease_broken(fd);
  fcntl(fd, F_SETLEASE, F_UNLCK);
  // The signal of a break that began before the give-up has come by the
  // time the call returns, the one that began before the look too, if the
  // look did not see it.
  return broken || breaks != before;
}
