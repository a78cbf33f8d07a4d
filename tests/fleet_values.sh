# shellcheck shell=bash
# SPDX-FileCopyrightText: The kelvaron_info authors
# SPDX-License-Identifier: MIT
#
# Values through the fleet scripts, and the count of their runs, shared by
# prometheus_test.sh and ansible_test.sh. Every byte that is not part of
# well-formed UTF-8 must reach the engine as U+FFFD, the valid sequences at
# each bound unchanged, and a value's last byte (a line feed too) as it is.

# count_runs SCRATCH BIN_DIR: puts first on PATH a kelvaron_check that runs
# BIN_DIR's and notes each run in SCRATCH/runs, and a kelvaron_info that
# notes its run and fails, so that a case can hold one read per sample.
count_runs() {
    mkdir "$1/bin"
    printf '#!/bin/sh\necho run >>"%s"\nexec "%s" "$@"\n' "$1/runs" \
        "$2/kelvaron_check" >"$1/bin/kelvaron_check"
    printf '#!/bin/sh\necho kelvaron_info >>"%s"\nexit 99\n' "$1/runs" \
        >"$1/bin/kelvaron_info"
    chmod 755 "$1/bin/kelvaron_check" "$1/bin/kelvaron_info"
    export PATH=$1/bin:$PATH
}

# NAME|VALUE IN THE FILE|VALUE THE ENGINE MUST HOLD, in printf %b escapes.
fleet_values='
U+0080|a\xc2\x80z|a\xc2\x80z
U+07FF|a\xdf\xbfz|a\xdf\xbfz
U+0800|a\xe0\xa0\x80z|a\xe0\xa0\x80z
U+D7FF|a\xed\x9f\xbfz|a\xed\x9f\xbfz
U+E000|a\xee\x80\x80z|a\xee\x80\x80z
U+FFFF|a\xef\xbf\xbfz|a\xef\xbf\xbfz
U+10000|a\xf0\x90\x80\x80z|a\xf0\x90\x80\x80z
U+10FFFF|a\xf4\x8f\xbf\xbfz|a\xf4\x8f\xbf\xbfz
overlong C0 lead|a\xc0\x80z|a\xef\xbf\xbd\xef\xbf\xbdz
overlong C1 lead|a\xc1\xbfz|a\xef\xbf\xbd\xef\xbf\xbdz
overlong E0 80|a\xe0\x80\x80z|a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz
overlong E0 9F|a\xe0\x9f\xbfz|a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz
overlong F0 80|a\xf0\x80\x80\x80z|a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz
overlong F0 8F|a\xf0\x8f\xbf\xbfz|a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz
surrogate ED A0|a\xed\xa0\x80z|a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz
surrogate ED BF|a\xed\xbf\xbfz|a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz
above U+10FFFF F4 90|a\xf4\x90\x80\x80z|a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz
F5 lead|a\xf5\x80\x80\x80z|a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz
FF byte|a\xffz|a\xef\xbf\xbdz
lone continuation|a\x80z|a\xef\xbf\xbdz
two-byte sequence cut by ASCII|a\xc3z|a\xef\xbf\xbdz
two-byte sequence cut at the end|a\xc3|a\xef\xbf\xbd
three-byte sequence cut at the end|a\xe2\x82|a\xef\xbf\xbd\xef\xbf\xbd
four-byte sequence cut at the end|a\xf0\x9f\x98|a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd
ends in a line feed|abc\n|abc\n
ends in x|abcx|abcx
'

# for_each_value_batch CALLBACK: calls CALLBACK NAMES DATA HWID BOARD_ID MAC
# for the table's values three at a time: DATA, in printf %b escapes, holds
# them as records 0, 1 and 2, and HWID, BOARD_ID and MAC are the values the
# engine must hold (as bytes).
for_each_value_batch() {
    local callback=$1 names=() inputs=() outputs=() name input output i j
    while IFS='|' read -r name input output; do
        [ -n "$name" ] || continue
        names+=("$name") inputs+=("$input") outputs+=("$output")
    done <<<"$fleet_values"
    for ((i = 0; i < ${#names[@]}; i += 3)); do
        local data='' held=()
        for j in 0 1 2; do
            data+="$j\\t:${inputs[i + j]:-}\\r\\n"
            printf -v output '%b' "${outputs[i + j]:-}"
            held+=("$output")
        done
        "$callback" "$(IFS=,; echo "${names[*]:i:3}")" "$data" "${held[@]}"
    done
}
