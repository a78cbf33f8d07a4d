// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
//
// A read lease (fcntl F_SETLEASE) on the file being replaced: the kernel
// refuses it while any process has the file open for writing, and breaks it
// when one opens it for writing (or truncates it) later. Programs that take
// no lock, an editor, cp or a shell's >>, are seen this way: the other
// program's open waits until the lease is given up.
//
// Each lease is asked about on its own (F_GETLEASE reports a break that is
// pending): SIGIO does not queue, so two breaks that come together would
// be one signal, and its si_fd would name one of the two files.
//
// Signals: take_read_lease sets a SIGIO handler, with SA_SIGINFO and
// SA_RESTART, that only counts the breaks (SIGIO's default would end the
// run), unblocks SIGIO and leaves both so. The caller must not use SIGIO
// for anything else.
#pragma once

#include <cstdint>

enum class lease_outcome : uint8_t {
  held,             // held until give_up_lease or the close
  open_for_writing, // another process has the file open for writing
  unavailable,      // none to be had: not the owner and no CAP_LEASE, a
                    // file system without leases, leases disabled
};

// Takes a read lease on `fd`, open read-only (and close-on-exec, so that
// no program this one starts holds it).
lease_outcome take_read_lease(int fd);

// Whether another process has opened the file leased at `fd` for writing
// since the lease was taken, while the lease is still held.
bool lease_broken(int fd);

// Gives the lease on `fd` up, so that another process's open that waits on
// it goes on, and returns whether another process opened the file for
// writing before it was given up (a break between the look and the give-up
// is counted too, as this lease's). A lease that was not held costs two
// failed calls, and reads as broken: ask only of a lease that was held.
bool give_up_lease(int fd);
