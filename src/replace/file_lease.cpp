// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
#include "replace/file_lease.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>

namespace {

volatile sig_atomic_t broken = 0;

void on_break(int, siginfo_t *, void *) {
  broken = 1;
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

bool lease_broken() {
  return broken != 0;
}

void give_up_lease(int fd) {
  fcntl(fd, F_SETLEASE, F_UNLCK);
}
