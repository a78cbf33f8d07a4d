#!/usr/bin/env bash
# SPDX-FileCopyrightText: The kelvaron_info authors
# SPDX-License-Identifier: MIT
# collector_system_calls_test.sh BIN_DIR DATA_FILE COLLECTOR SERVICE
# Every system call the collector makes, under strace, in a run that writes
# the textfile from the sample and in one that finds no data file, must be
# one SERVICE's SystemCallFilter= lets through: systemd-analyze expands its
# sets. A call the filter refuses fails the service on the unit, where no
# test of CI runs it under systemd. BIN_DIR holds a kelvaron_check built to
# read DATA_FILE.
set -u
bin_dir=$1 data_file=$2 collector=$3 service=$4
scratch=$(mktemp -d)
trap 'rm -rf "$scratch" "$data_file"' EXIT
export PATH=$bin_dir:$PATH

# expand SET...: the system calls the sets name, nested sets expanded.
expand() {
    local name members
    for name in "$@"; do
        case $name in
        @*)
            mapfile -t members < <(systemd-analyze syscall-filter "$name" |
                awk 'NR > 1 && $1 !~ /^#/ { print $1 }')
            expand "${members[@]}"
            ;;
        *) echo "$name" ;;
        esac
    done
}
allowed='' denied=''
while IFS= read -r line; do
    case $line in
    '~'*) denied+=" ${line#\~}" ;;
    *) allowed+=" $line" ;;
    esac
done < <(sed -n 's/^SystemCallFilter=//p' "$service")
# shellcheck disable=SC2086 # the lists are words
expand $allowed | sort -u >"$scratch/allowed"
# shellcheck disable=SC2086
expand $denied | sort -u >"$scratch/denied"
[ -s "$scratch/allowed" ] || { echo "FAIL: no filter in $service"; exit 1; }

failures=0
for data in sample none; do
    if [ "$data" = sample ]; then
        cp "$(dirname "$0")/../examples/Kelvaron.txt" "$data_file"
    else
        rm -f "$data_file"
    fi
    mkdir -p "$scratch/out"
    strace -f -qq -o "$scratch/trace" "$collector" "$scratch/out" 2>/dev/null
    awk '{ sub(/^[0-9]+ +/, "") }
        match($0, /^[a-z0-9_]+\(/) { print substr($0, 1, RLENGTH - 1) }' \
        "$scratch/trace" | sort -u >"$scratch/made"
    [ -s "$scratch/made" ] || { echo "FAIL: $data: no calls traced"; exit 1; }
    outside=$(comm -23 "$scratch/made" "$scratch/allowed" | tr '\n' ' ')
    refused=$(comm -12 "$scratch/made" "$scratch/denied" | tr '\n' ' ')
    if [ -n "$outside$refused" ]; then
        echo "FAIL: $data: the filter refuses: $outside$refused"
        failures=$((failures + 1))
    fi
done
[ "$failures" -eq 0 ] && echo "every call the collector makes is allowed"
exit $((failures > 0))
