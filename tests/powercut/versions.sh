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
# "new" is a file that starts empty; "replace" and "undo" start from the
# sample.
kv_version() {
    printf '0\t:V%s\r\n' "$1"
    [ "$2" = new ] || cat "$KV_TAIL"
    if [ $(($1 % 2)) -eq 1 ]; then
        printf '100\t:'
        cat "$KV_LONG"
        printf '\r\n'
    fi
}

# kv_whole FILE KIND: the version whose bytes FILE holds, or nothing.
kv_whole() {
    found=$(head -n 1 "$1" | tr -d '\r' | sed -n 's/^0.:V\([0-9][0-9]*\)$/\1/p')
    if [ -n "$found" ] && kv_version "$found" "$2" | cmp -s - "$1"; then
        echo "$found"
    fi
}

# kv_classify FILE ACK KIND: prints the class of FILE and its version, "-"
# for none: OK (a whole version, not older than ACK, the last one
# acknowledged), LOST (older, or no file), EMPTY, TORN (no version's bytes).
# Every kind's step leaves the file at ACK or later: "undo"'s undoes put
# back only the version acknowledged before.
kv_classify() {
    if [ ! -e "$1" ]; then
        echo "LOST -"
        return
    fi
    if [ ! -s "$1" ]; then
        echo "EMPTY -"
        return
    fi
    found=$(kv_whole "$1" "$3")
    if [ -z "$found" ]; then
        echo "TORN -"
    elif [ "$found" -lt "$2" ]; then
        echo "LOST $found"
    else
        echo "OK $found"
    fi
}

# kv_classify_previous FILE_VERSION PREVIOUS KIND [ACK]: prints the class
# of the previous version PREVIOUS, beside a file of FILE_VERSION, and its
# version ("-" for none): OK (absent, or a version the writer can leave
# there), WRONG (a whole version it cannot), EMPTY, TORN, or UNJUDGED where
# the file holds no version to judge it by. A write sets the older previous
# version aside before it exchanges, so what it leaves is none or the one
# just before the file's: FILE_VERSION - 1. KIND "undo" exchanges the two
# as well, which leaves the file's successor there between its undoes:
# FILE_VERSION + 1. KIND "new" replaces no file, so it keeps none. KIND
# "drop" removes it after each write: once the version ACK acknowledged is
# the file's, the previous version is gone.
kv_classify_previous() {
    if [ ! -e "$2" ]; then
        echo "OK -"
        return
    fi
    if [ "$1" = - ]; then
        echo "UNJUDGED -"
        return
    fi
    if [ ! -s "$2" ]; then
        echo "EMPTY -"
        return
    fi
    found=$(kv_whole "$2" "$3")
    if [ -z "$found" ]; then
        echo "TORN -"
    elif [ "$3" = drop ] && [ "$1" -le "${4:-0}" ]; then
        echo "WRONG $found"
    elif [ "$3" != new ] && [ "$found" -eq $(($1 - 1)) ]; then
        echo "OK $found"
    elif [ "$3" = undo ] && [ "$found" -eq $(($1 + 1)) ]; then
        echo "OK $found"
    else
        echo "WRONG $found"
    fi
}
