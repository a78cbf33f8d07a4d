#!/usr/bin/env bash
# SPDX-FileCopyrightText: The kelvaron_info authors
# SPDX-License-Identifier: MIT
# prometheus_test.sh BIN_DIR DATA_FILE COLLECTOR RULES
# Runs the textfile collector against the real node_exporter: BIN_DIR holds a
# kelvaron_check built to read DATA_FILE. For each data file, the collector
# writes into the exporter's textfile directory, the file must pass
# promtool check metrics, and the scrape must hold the expected samples byte
# for byte and no textfile error. Each run reads the file once, through one
# kelvaron_check and no kelvaron_info. Every metric the alerting rules RULES
# name must be in the scrape of the sample.
set -u
bin_dir=$1 data_file=$2 collector=$3 rules=$4
scratch=$(mktemp -d)
# shellcheck source=tests/fleet_values.sh
source "$(dirname "$0")/fleet_values.sh"
count_runs "$scratch" "$bin_dir"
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
    rm -f "$scratch/runs"
    "$collector" "$textfile_dir" 2>"$scratch/stderr"
    local status=$?
    [ "$status" -eq "$want_status" ] || fail "$name: status $status"
    [ "$(cat "$scratch/runs")" = run ] ||
        fail "$name: runs were: $(tr '\n' ' ' <"$scratch/runs")"
    local lint
    if ! lint=$(promtool check metrics <"$prom" 2>&1) || [ -n "$lint" ]; then
        fail "$name: promtool check metrics: $lint"
    fi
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
    # No timestamp for a date kelvaron_info shows as <INVALID>.
    if grep -q 'production_date="<INVALID>"' <<<"$metrics" &&
        grep -q '^kelvaron_factory_production_timestamp_seconds' \
            <<<"$metrics"; then
        fail "$name: a timestamp for an invalid date"
    fi
    if [ "$want_status" -ne 0 ]; then
        grep -q '^kelvaron_factory_info' <<<"$metrics" &&
            fail "$name: info sample despite the read failure"
        [ -s "$scratch/stderr" ] || fail "$name: no message on standard error"
    fi
}

# The whole file, its last line end too.
sample="$(sed 's/\\/\\\\/g' "$(dirname "$0")/../examples/Kelvaron.txt")\n"
check sample "$sample" 0 \
    'kelvaron_factory_read_success 1' \
    'kelvaron_factory_info{board_id="FSN19051400372",hwid="KV-HW-2041-A3",mac="00:1B:C5:4A:12:7E",production_date="2019-05-14 08:30:00"} 1' \
    'kelvaron_factory_check_findings{severity="error"} 0' \
    'kelvaron_factory_check_findings{severity="warning"} 0' \
    'kelvaron_factory_production_timestamp_seconds 1.5578226e+09' \
    'kelvaron_factory_seal_state{state="none"} 1' \
    'kelvaron_factory_seal_state{state="ok"} 0' \
    'kelvaron_factory_seal_state{state="mismatch"} 0'
# Sealed: the sample's lines are its records in key order, as the seal
# digests them; then a value changed since.
seal=$(sha256sum <"$(dirname "$0")/../examples/Kelvaron.txt" | cut -d' ' -f1)
check sealed "${sample}256\\t:sha256:$seal\\r\\n" 0 \
    'kelvaron_factory_seal_state{state="none"} 0' \
    'kelvaron_factory_seal_state{state="ok"} 1' \
    'kelvaron_factory_seal_state{state="mismatch"} 0' \
    'kelvaron_factory_check_findings{severity="error"} 0'
check 'sealed, then changed' \
    "${sample/rev C/rev D}256\\t:sha256:$seal\\r\\n" 0 \
    'kelvaron_factory_seal_state{state="none"} 0' \
    'kelvaron_factory_seal_state{state="ok"} 0' \
    'kelvaron_factory_seal_state{state="mismatch"} 1' \
    'kelvaron_factory_check_findings{severity="error"} 1'
# A rule on a metric that is not served would never fire.
scraped=$(scrape)
while read -r metric; do
    grep -qE "^${metric}[{ ]" <<<"$scraped" ||
        fail "the rules name $metric, which the scrape lacks"
done < <(grep -oE '\b(kelvaron_factory|node_textfile)_[a-z_]+' "$rules" |
    sort -u)
# The verdict: a readable file with errors and warnings is no healthy one.
check 'BoardID empty, a key given again' \
    '0\t:KV-HW-2041-A3\r\n1\t:\r\n2\t:00:1B:C5:4A:12:7E\r\n7\t:2019\r\n8\t:5\r\n9\t:14\r\n10\t:8\r\n11\t:30\r\n0\t:KV-HW-2041-A3\r\n' 0 \
    'kelvaron_factory_read_success 1' \
    'kelvaron_factory_info{board_id="",hwid="KV-HW-2041-A3",mac="00:1B:C5:4A:12:7E",production_date="2019-05-14 08:30:00"} 1' \
    'kelvaron_factory_check_findings{severity="error"} 1' \
    'kelvaron_factory_check_findings{severity="warning"} 1'
# The date taken as UTC, each component at its bounds, a leap day and a time
# past 2^31 seconds; seconds as date(1) counts them.
for date in '2016 1 1 0 0' '2020 2 29 23 59' '2024 12 31 12 5' \
    '2038 1 19 3 15' '2038 12 31 23 59'; do
    read -r y m d h mi <<<"$date"
    printf -v text '%04d-%02d-%02d %02d:%02d' "$y" "$m" "$d" "$h" "$mi"
    seconds=$(date -u -d "$text" +%s)
    # As node_exporter writes a float: %g with 8 significant digits would
    # round, so compare the value itself.
    check "date $text" "0\\t:h\\r\\n1\\t:b\\r\\n2\\t:m\\r\\n7\\t:$y\\r\\n8\\t:$m\\r\\n9\\t:$d\\r\\n10\\t:$h\\r\\n11\\t:$mi\\r\\n" 0 \
        'kelvaron_factory_check_findings{severity="error"} 0'
    got=$(scrape | sed -n 's/^kelvaron_factory_production_timestamp_seconds //p')
    awk -v got="$got" -v want="$seconds" 'BEGIN { exit !(got + 0 == want) }' ||
        fail "date $text: timestamp $got, expected $seconds"
done
# Days kelvaron_info shows that never were: no timestamp, and the checker's
# error, so that the collector and the checker agree on every date.
for date in '2019 2 29' '2019 2 31' '2024 4 31' '2019 6 31'; do
    read -r y m d <<<"$date"
    check "no day $date" "0\\t:h\\r\\n1\\t:b\\r\\n2\\t:m\\r\\n7\\t:$y\\r\\n8\\t:$m\\r\\n9\\t:$d\\r\\n10\\t:1\\r\\n11\\t:1\\r\\n" 0 \
        'kelvaron_factory_check_findings{severity="error"} 1'
    ! scrape | grep -q '^kelvaron_factory_production_timestamp_seconds' ||
        fail "no day $date: a timestamp"
done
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
for_each_value_batch check_values
check 'missing data file' '' 1 'kelvaron_factory_read_success 0' \
    'kelvaron_factory_check_findings{severity="error"} 1'
check 'no valid record' '0\t:lf only\n' 1 'kelvaron_factory_read_success 0' \
    'kelvaron_factory_check_findings{severity="error"} 2'
# A textfile not written is told apart from one that says read_success 0:
# the service counts 1 a success.
printf '%b' "$sample" >"$data_file"
"$collector" "$scratch/no such directory" 2>/dev/null
status=$?
[ "$status" -eq 3 ] || fail "a textfile not written: status $status"
# KELVARON_FILE names another data file than the built-in one.
rm -f "$data_file"
printf '0\t:other\r\n' >"$scratch/other.txt"
KELVARON_FILE=$scratch/other.txt "$collector" 2>/dev/null |
    grep -qF 'hwid="other"' || fail "KELVARON_FILE is not read"
grep -qxF "failed to open '$data_file': No such file or directory" < <(
    rm -f "$data_file"; "$collector" 2>&1 >/dev/null) ||
    fail "the checker's error does not reach standard error"

# A unit's shell and awk may be busybox's: the same bytes, from the
# hostile values above.
if command -v busybox >/dev/null; then
    mkdir "$scratch/busybox"
    busybox --install -s "$scratch/busybox"
    printf '%b' '0\t:caf\xc3\xa9 \\x\xff\x01\r\n1\t:two\nlines\ttab\r\n2\t:%s"\r\n7\t:2038\r\n8\t:12\r\n9\t:31\r\n10\t:23\r\n11\t:59\r\n\x7f\r\n' >"$data_file"
    [ "$(PATH=$scratch/busybox:$PATH busybox sh "$collector" 2>&1)" = "$("$collector" 2>&1)" ] ||
        fail "busybox sh and awk give other output"
fi
[ "$failures" -eq 0 ] && echo "all collector cases passed"
exit $((failures > 0))
