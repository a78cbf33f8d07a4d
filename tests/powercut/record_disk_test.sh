#!/bin/sh
# SPDX-FileCopyrightText: The kelvaron_info authors
# SPDX-License-Identifier: MIT
# record_disk's test: serves a small image to real NBD clients, libnbd's
# (nbdsh, from python3-libnbd) for requests chosen one by one and qemu's
# (qemu-io and qemu-nbd, from qemu-utils) for the driver the guest's disk
# goes through, then checks the log and the disks built from it.
#
#   tests/powercut/record_disk_test.sh RECORD_DISK
set -eu
[ $# -eq 1 ] || {
  echo "usage: $0 RECORD_DISK" >&2
  exit 2
}
record_disk=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
passes=0 failures=0
check() { # WHAT COMMAND...: runs the command, counts its failure
  what=$1
  shift
  if "$@"; then
    echo "ok: $what"
    passes=$((passes + 1))
  else
    echo "FAILED: $what" >&2
    failures=$((failures + 1))
  fi
}
fails() { # COMMAND...: succeeds where the command fails
  ! "$@" 2>/dev/null
}

# The server runs in the background until the client disconnects; its
# socket appears only once it listens.
serve() { # IMAGE LOG
  rm -f sock
  "$record_disk" serve "$1" "$2" sock &
  server=$!
  tries=600
  while [ ! -S sock ]; do
    tries=$((tries - 1))
    if [ "$tries" -le 0 ] || ! kill -0 "$server" 2>/dev/null; then
      echo "record_disk serve never listened" >&2
      exit 1
    fi
    sleep 0.1
  done
}
served() { # waits for the server, which must exit 0
  wait "$server"
}
# Debian's python3 holds libnbd's module, whichever python3 comes first.
nbdsh() {
  /usr/bin/python3 -m nbd -u "nbd+unix:///?socket=$work/sock" -c "$1"
}

# Data, then a hole, which the built disks must keep as zeros.
head -c 1048576 /dev/urandom >original
truncate -s 2M original
cp original image
serve image log
# Three epochs: two writes, a flush, three (the second over the first
# write's start, the third 16 sectors), a flush, one into the hole; then a
# trim and a write with FUA, neither offered, sent all the same.
nbdsh '
h.pwrite(b"\x11" * 4096, 0)
h.pwrite(b"\x22" * 1024, 65536)
h.flush()
h.pwrite(b"\x33" * 2048, 131072)
h.pwrite(b"\x44" * 512, 0)
h.pwrite(b"\x55" * 8192, 262144)
h.flush()
h.pwrite(b"\x66" * 4096, 1572864)
h.set_strict_mode(0)
for send in (lambda: h.trim(4096, 0),
             lambda: h.pwrite(b"\x77" * 512, 0, nbd.CMD_FLAG_FUA)):
    try:
        send()
        raise SystemExit("a request not offered was taken")
    except nbd.Error as error:
        assert error.errno == "EINVAL", error
assert h.pread(512, 0) == b"\x44" * 512
'
check "the server exits 0 at the client's disconnect" served

"$record_disk" info log >counts
cat >expected <<'EOF'
writes 6
flushes 2
others 2
epochs 3
epoch 0 2
epoch 1 3
epoch 2 1
other type 4 flags 0 offset 0 length 4096
other type 1 flags 1 offset 0 length 512
EOF
check "info counts the writes, flushes and others" cmp expected counts

"$record_disk" replay original log replayed
check "replay gives the served image" cmp replayed image

"$record_disk" build original log '2 1 -' last '0 00 -' none \
  '1 101 2:3' torn '1 101 -' whole
check "the last epoch's all is the replay" cmp last replayed
check "epoch 0's none is the original" cmp none original
# The torn write: 16 sectors at 256 KiB, of which 3 written.
tear=$((262144 + 1536)) rest=$((8192 - 1536))
check "the torn state is the whole one up to the tear" \
  cmp -n "$tear" torn whole
check "the torn state is the whole one past the torn write" \
  cmp -i $((262144 + 8192)) torn whole
check "the torn write's unwritten sectors are the original's" \
  cmp -i "$tear" -n "$rest" torn original
check "the torn write's unwritten sectors differ from the whole state's" \
  fails cmp -s -i "$tear" -n "$rest" torn whole
check "the torn state differs from the replay" fails cmp -s torn replayed
check "a torn write not selected is refused" \
  fails "$record_disk" build original log "1 100 2:3" refused

# torn: the write that holds a byte, torn at each of its sectors, with its
# epoch's other writes.
"$record_disk" torn log $((262144 + 2560)) >torn_at
seq -f "1 111 2:%g" 1 15 >expected_torn
check "torn gives the write holding the byte, torn at each sector" \
  cmp expected_torn torn_at

"$record_disk" states log 1000 7 >all
"$record_disk" states log 1000 7 >again
check "states are the same for the same seed" cmp all again
check "states are all different" \
  test "$(sort -u all | wc -l)" -eq "$(wc -l <all)"
# Every state builds: a state line and an out file for each.
set --
n=0
while IFS= read -r state; do
  n=$((n + 1))
  set -- "$@" "$state" "state$n"
done <all
check "every state builds" "$record_disk" build original log "$@"
"$record_disk" states log 10 7 >ten
# None and all of each epoch (an epoch's none the all of the one before),
# then each single omission, before anything else.
cat >expected <<'EOF'
0 00 -
0 11 -
1 111 -
2 1 -
0 01 -
0 10 -
1 011 -
1 101 -
1 110 -
EOF
check "states keep to MAX" test "$(wc -l <ten)" -eq 10
check "states give none, all and single omissions first" \
  cmp -n "$(wc -c <expected)" expected ten
"$record_disk" states log 1000 7 --ignore-flush >flushless
check "with --ignore-flush the log is one epoch of six writes" \
  test "$(grep -cvE '^0 [01]{6} ' flushless)" -eq 0
check "with --ignore-flush every single omission is there" \
  grep -qx '0 111110 -' flushless
"$record_disk" build original log '0 111111 -' flushless_all --ignore-flush
check "with --ignore-flush all of the one epoch is the replay" \
  cmp flushless_all replayed

head -c -1 log >cut_log
check "a log cut within a record is refused" \
  fails "$record_disk" info cut_log
check "a socket path past sun_path is refused" \
  fails "$record_disk" serve image log2 "$(printf 's%.0s' $(seq 120))"

# The export as listed: its size, and of the transmission flags only
# "has flags" and FLUSH (0x5).
serve image log
qemu-nbd -L -k "$work/sock" >listed
check "the server exits 0 when the listing client aborts" served
check "the one export is the image's size" grep -qx '  size:  2097152' listed
check "its flags are FLUSH alone" grep -qx '  flags: 0x5 ( flush )' listed

# qemu's own driver, as the guest's disk goes through it.
cp original image
serve image log
qemu-io -f raw -c 'write -P 0xab 4096 4096' -c flush \
  -c 'read -P 0xab 4096 4096' "nbd+unix:///?socket=$work/sock" >/dev/null
check "the server exits 0 when qemu disconnects" served
check "qemu's write logged, with no others" \
  test "$("$record_disk" info log | sed -n 's/^\(writes\|others\) //p' |
    tr '\n' ' ')" = "1 0 "
"$record_disk" replay original log replayed
check "replay gives the image qemu wrote" cmp replayed image

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
