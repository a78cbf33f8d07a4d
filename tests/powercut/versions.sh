# SPDX-FileCopyrightText: The kelvaron_info authors
# SPDX-License-Identifier: MIT
# The versions that the power-cut loop writes, and how a file found after a
# cut is judged; sourced by scripts/powercut on the host and by the guest's
# init (dash), so that both judge alike. KV_TAIL names the lines after
# the first of the starting file, KV_LONG a value long enough that a version
# that holds it spans two blocks.
# shellcheck shell=sh

# kv_version N KIND: the bytes of version N. Version N sets HWID to VN, in
# place; odd versions add record 100, the long value, and even ones remove
# it again, so that the size crosses a block boundary at every write. KIND
# "new" is a file that starts empty.
kv_version() {
    printf '0\t:V%s\r\n' "$1"
    [ "$2" = new ] || cat "$KV_TAIL"
    if [ $(($1 % 2)) -eq 1 ]; then
        printf '100\t:'
        cat "$KV_LONG"
        printf '\r\n'
    fi
}

# kv_classify FILE ACK KIND: prints the class of FILE and its version, "-"
# for none: OK (a whole version, not older than ACK, the last one
# acknowledged), LOST (older, or no file), EMPTY, TORN (no version's bytes).
kv_classify() {
    if [ ! -e "$1" ]; then
        echo "LOST -"
        return
    fi
    if [ ! -s "$1" ]; then
        echo "EMPTY -"
        return
    fi
    found=$(head -n 1 "$1" | tr -d '\r' | sed -n 's/^0.:V\([0-9][0-9]*\)$/\1/p')
    if [ -z "$found" ] || ! kv_version "$found" "$3" | cmp -s - "$1"; then
        echo "TORN -"
    elif [ "$found" -lt "$2" ]; then
        echo "LOST $found"
    else
        echo "OK $found"
    fi
}
