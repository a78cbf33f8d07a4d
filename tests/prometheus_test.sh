#!/usr/bin/env bash
# SPDX-FileCopyrightText: The kelvaron_info authors
# SPDX-License-Identifier: MIT
# prometheus_test.sh BIN_DIR DATA_FILE COLLECTOR
# Runs the textfile collector against the real node_exporter: BIN_DIR holds a
# kelvaron_info built to read DATA_FILE. For each data file, the collector
# writes into the exporter's textfile directory, and the scrape must hold the
# expected samples byte for byte and no textfile error.
set -u
bin_dir=$1 data_file=$2 collector=$3
export PATH=$bin_dir:$PATH
scratch=$(mktemp -d)
exporter=
# shellcheck disable=SC2317 # called by the trap
cleanup() {
    [ -n "$exporter" ] && kill "$exporter" 2>/dev/null && wait "$exporter"
    rm -rf "$scratch" "$data_file"
}
trap cleanup EXIT
# A space in its name, which the collector must quote.
textfile_dir="$scratch/text file"
mkdir "$textfile_dir"
prom=$textfile_dir/kelvaron_info.prom

# node_exporter runs as an unprivileged user, as Debian runs it, so that it
# sees the .prom file only if the collector left it readable.
as_exporter=()
if [ "$(id -u)" -eq 0 ]; then
    chmod 755 "$scratch"
    as_exporter=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"${as_exporter[@]}" prometheus-node-exporter \
    --web.listen-address="127.0.0.1:$port" \
    --collector.disable-defaults --collector.textfile \
    --collector.textfile.directory="$textfile_dir" \
    2>"$scratch/exporter.log" &
exporter=$!

scrape() {
    exec 3<>"/dev/tcp/127.0.0.1/$port" || return 1
    printf 'GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&3
    sed '1,/^\r$/d' <&3
    exec 3<&-
}
for _ in $(seq 100); do
    scrape >/dev/null 2>&1 && break
    sleep 0.1
done

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# check NAME DATA STATUS EXPECTED_LINE... : each expected line must be in the
# scrape; with status 1 there must be no info sample.
check() {
    local name=$1 data=$2 want_status=$3
    shift 3
    if [ -n "$data" ]; then printf '%b' "$data" >"$data_file"; else rm -f "$data_file"; fi
    local before
    before=$(stat -c %i "$prom" 2>/dev/null)
    "$collector" "$textfile_dir" 2>"$scratch/stderr"
    local status=$?
    [ "$status" -eq "$want_status" ] || fail "$name: status $status"
    # Replaced by a rename, never written in place: a scrape meanwhile sees
    # the previous file whole.
    [ "$(stat -c %i "$prom")" != "$before" ] ||
        fail "$name: the .prom file was written in place"
    [ "$(stat -c %a "$prom")" = 644 ] ||
        fail "$name: the .prom file has mode $(stat -c %a "$prom")"
    local metrics
    metrics=$(scrape)
    grep -qxF 'node_textfile_scrape_error 0' <<<"$metrics" ||
        fail "$name: textfile scrape error: $(grep textfile <<<"$metrics")"
    local line
    for line in "$@"; do
        grep -qxF -- "$line" <<<"$metrics" ||
            fail "$name: no line $line in: $(grep kelvaron <<<"$metrics")"
    done
    if [ "$want_status" -ne 0 ]; then
        grep -q '^kelvaron_factory_info' <<<"$metrics" &&
            fail "$name: info sample despite the read failure"
        [ -s "$scratch/stderr" ] || fail "$name: no message on standard error"
    fi
}

sample=$(sed 's/\\/\\\\/g' "$(dirname "$0")/../examples/Kelvaron.txt")
check sample "$sample" 0 \
    'kelvaron_factory_read_success 1' \
    'kelvaron_factory_info{board_id="FSN19051400372",hwid="KV-HW-2041-A3",mac="00:1B:C5:4A:12:7E",production_date="2019-05-14 08:30:00"} 1'
check 'quotes, backslashes, a lone LF, % and =' \
    '0\t:say "hi" \\ C:\\dir\\\r\n1\t:two\nlines\r\n2\t:%s=%d 100%\r\n' 0 \
    'kelvaron_factory_info{board_id="two\nlines",hwid="say \"hi\" \\ C:\\dir\\",mac="%s=%d 100%",production_date="<INVALID>"} 1'
check 'UTF-8 and invalid UTF-8' \
    '0\t:caf\xc3\xa9 \xe2\x82\xac\r\n1\t:bad \xff byte\r\n2\t:cut \xc3\r\n' 0 \
    "$(printf 'kelvaron_factory_info{board_id="bad \357\277\275 byte",hwid="caf\303\251 \342\202\254",mac="cut \357\277\275",production_date="<INVALID>"} 1')"
# A label value as node_exporter writes it: backslash, quote, line feed
# escaped.
# shellcheck disable=SC2317 # called by check_values
label() {
    local value=${1//\\/\\\\}
    value=${value//\"/\\\"}
    printf '%s' "${value//$'\n'/\\n}"
}
# shellcheck disable=SC2317 # called by for_each_value_batch
check_values() { # NAMES DATA HWID BOARD_ID MAC
    check "values $1" "$2" 0 "kelvaron_factory_info{board_id=\"$(label "$4")\",hwid=\"$(label "$3")\",mac=\"$(label "$5")\",production_date=\"<INVALID>\"} 1"
}
# shellcheck source=tests/fleet_values.sh
source "$(dirname "$0")/fleet_values.sh"
for_each_value_batch check_values
check 'missing data file' '' 1 'kelvaron_factory_read_success 0'
check 'no valid record' '0\t:lf only\n' 1 'kelvaron_factory_read_success 0'
grep -qx 'No data available (file not found)' < <(
    rm -f "$data_file"; "$collector" 2>&1 >/dev/null) ||
    fail "the tool's message does not reach standard error"

[ "$failures" -eq 0 ] && echo "all collector cases passed"
exit $((failures > 0))
