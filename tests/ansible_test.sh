#!/usr/bin/env bash
# SPDX-FileCopyrightText: The kelvaron_info authors
# SPDX-License-Identifier: MIT
# ansible_test.sh BIN_DIR DATA_FILE FACT
# Gathers the fact with the real ansible-core (setup module, local
# connection): BIN_DIR holds a kelvaron_check built to read DATA_FILE. Each
# value of ansible_local.kelvaron_info that a case gives must be exactly the
# expected one; a case that gives no status and findings needs only that
# they are there. Each gathering reads the file once, through one
# kelvaron_check and no kelvaron_info.
set -u
bin_dir=$1 data_file=$2 fact=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch" "$data_file"' EXIT
# shellcheck source=tests/fleet_values.sh
source "$(dirname "$0")/fleet_values.sh"
count_runs "$scratch" "$bin_dir"
mkdir "$scratch/facts.d"
cp "$fact" "$scratch/facts.d/kelvaron_info.fact"
export ANSIBLE_HOME=$scratch/ansible ANSIBLE_LOCAL_TEMP=$scratch/tmp \
    ANSIBLE_NOCOLOR=1 ANSIBLE_PYTHON_INTERPRETER=auto_silent

failures=0
# check NAME DATA EXPECTED_JSON: the gathered fact must equal EXPECTED_JSON.
check() {
    local name=$1 data=$2 expected=$3
    if [ -n "$data" ]; then printf '%b' "$data" >"$data_file"; else rm -f "$data_file"; fi
    rm -f "$scratch/runs"
    ansible localhost -c local -i localhost, -m setup \
        -a "fact_path=$scratch/facts.d filter=ansible_local" \
        >"$scratch/out" 2>"$scratch/err"
    if ! python3 - "$scratch/out" "$expected" <<'PY'; then
import json, sys
text = open(sys.argv[1], encoding="utf-8").read()
result = json.loads(text[text.index("{"):])
facts = result["ansible_facts"]["ansible_local"]["kelvaron_info"]
expected = json.loads(sys.argv[2])
shown = {k: v for k, v in facts.items()
         if k in expected or k not in ("status", "findings", "seal")}
if shown != expected or not isinstance(facts.get("findings"), list) or \
        facts.get("status") not in ("ok", "warning", "error", "unreadable") or \
        ("error" not in facts and
         facts.get("seal") not in ("none", "ok", "mismatch")):
    sys.exit("got %r, expected %r" % (facts, expected))
PY
        echo "FAIL: $name"
        cat "$scratch/out" "$scratch/err"
        failures=$((failures + 1))
    fi
    [ "$(cat "$scratch/runs")" = run ] || {
        echo "FAIL: $name: runs were: $(tr '\n' ' ' <"$scratch/runs")"
        failures=$((failures + 1))
    }
    # A failing fact script would leave its own fact a warning string.
    if grep -q 'fact script' "$scratch/out" "$scratch/err"; then
        echo "FAIL: $name: Ansible warned about the fact script"
        failures=$((failures + 1))
    fi
}

# The whole file, its last line end too.
sample="$(sed 's/\\/\\\\/g' "$(dirname "$0")/../examples/Kelvaron.txt")\n"
check sample "$sample" \
    '{"hwid": "KV-HW-2041-A3", "board_id": "FSN19051400372",
      "mac": "00:1B:C5:4A:12:7E", "production_date": "2019-05-14 08:30:00",
      "seal": "none", "status": "ok", "findings": []}'
# Sealed: the sample's lines are its records in key order, as the seal
# digests them; then a value changed since.
seal=$(sha256sum <"$(dirname "$0")/../examples/Kelvaron.txt" | cut -d' ' -f1)
check sealed "${sample}256\\t:sha256:$seal\\r\\n" \
    '{"hwid": "KV-HW-2041-A3", "board_id": "FSN19051400372",
      "mac": "00:1B:C5:4A:12:7E", "production_date": "2019-05-14 08:30:00",
      "seal": "ok", "status": "ok", "findings": []}'
check 'sealed, then changed' "${sample/rev C/rev D}256\\t:sha256:$seal\\r\\n" \
    '{"hwid": "KV-HW-2041-A3", "board_id": "FSN19051400372",
      "mac": "00:1B:C5:4A:12:7E", "production_date": "2019-05-14 08:30:00",
      "seal": "mismatch", "status": "error", "findings": [
      {"line": 11, "severity": "error", "field": null,
       "text": "the seal does not match the records: they changed since the file was sealed"}]}'
# The verdict: a readable file with an error and a warning.
check 'BoardID empty, a key given again' \
    '0\t:KV-HW-2041-A3\r\n1\t:\r\n2\t:00:1B:C5:4A:12:7E\r\n7\t:2019\r\n8\t:5\r\n9\t:14\r\n10\t:8\r\n11\t:30\r\n0\t:K\x01"\\\xff\r\n' \
    '{"hwid": "K\u0001\"\\\ufffd", "board_id": "",
      "mac": "00:1B:C5:4A:12:7E", "production_date": "2019-05-14 08:30:00",
      "status": "error", "findings": [
      {"line": 2, "severity": "error", "field": "BoardID",
       "text": "BoardID is empty (record 1)"},
      {"line": 9, "severity": "warning", "field": null,
       "text": "key 0 given again: this line replaces line 1"},
      {"line": 9, "severity": "error", "field": "HWID",
       "text": "HWID '"'"'K\\x01\"\\\\\\xff'"'"' holds a byte that is not UTF-8 at byte 5"}]}'
check 'quotes, backslashes, control characters, a lone LF, % and =' \
    '0\t:say "hi" \\ C:\\dir\\\r\n1\t:two\nlines\ttab\x01\x1f\r\n2\t:%s=%d 100%\r\n' \
    '{"hwid": "say \"hi\" \\ C:\\dir\\", "board_id": "two\nlines\ttab\u0001\u001f",
      "mac": "%s=%d 100%", "production_date": "<INVALID>"}'
check 'UTF-8 and invalid UTF-8' \
    '0\t:caf\xc3\xa9 \xe2\x82\xac\r\n1\t:bad \xff byte\r\n2\t:cut \xc3\r\n' \
    '{"hwid": "caf\u00e9 \u20ac", "board_id": "bad \ufffd byte",
      "mac": "cut \ufffd", "production_date": "<INVALID>"}'
# shellcheck disable=SC2317 # called by for_each_value_batch
check_values() { # NAMES DATA HWID BOARD_ID MAC
    check "values $1" "$2" "$(HWID=$3 BOARD_ID=$4 MAC=$5 python3 -c '
import json, os
e = os.environb
print(json.dumps({"hwid": e[b"HWID"].decode(), "board_id": e[b"BOARD_ID"].decode(),
                  "mac": e[b"MAC"].decode(), "production_date": "<INVALID>"}))')"
}
for_each_value_batch check_values
check 'missing data file' '' \
    "{\"error\": \"failed to open '$data_file': No such file or directory\",
      \"status\": \"unreadable\", \"findings\": [{\"line\": null,
      \"severity\": \"error\", \"field\": null, \"text\":
      \"failed to open '$data_file': No such file or directory\"}]}"
# The error is about the whole file, not the first line dropped.
check 'only a dropped line' 'x\r\n' \
    '{"error": "no accepted line: kelvaron_info fails with \"no valid entries found\"",
      "status": "error",
      "findings": [{"line": 1, "severity": "error", "field": null,
                    "text": "line dropped: no TAB colon separator in '"'x'"'"},
                   {"line": null, "severity": "error", "field": null,
                    "text": "no accepted line: kelvaron_info fails with \"no valid entries found\""}]}'
check 'no valid record' '0\t:lf only\n' \
    '{"error": "line ends are LF; the file needs CR LF", "status": "error",
      "findings": [{"line": null, "severity": "error", "field": null,
                    "text": "line ends are LF; the file needs CR LF"},
                   {"line": null, "severity": "error", "field": null,
                    "text": "no accepted line: kelvaron_info fails with \"no valid entries found\""}]}'
# KELVARON_FILE names another data file than the built-in one, which is
# missing.
printf '0\t:other\r\n1\t:b\r\n2\t:m\r\n' >"$scratch/other.txt"
KELVARON_FILE=$scratch/other.txt check 'KELVARON_FILE' '' \
    '{"hwid": "other", "board_id": "b", "mac": "m", "production_date": "<INVALID>"}'

# A unit's shell and awk may be busybox's: the same bytes, from the
# hostile values above.
if command -v busybox >/dev/null; then
    mkdir "$scratch/busybox"
    busybox --install -s "$scratch/busybox"
    printf '%b' '0\t:caf\xc3\xa9 \\x\xff\x01\r\n1\t:two\nlines\ttab\r\n2\t:%s"\r\n7\t:2038\r\n8\t:12\r\n9\t:31\r\n10\t:23\r\n11\t:59\r\n\x7f\r\n' >"$data_file"
    [ "$(PATH=$scratch/busybox:$PATH busybox sh "$fact" 2>&1)" = "$("$fact" 2>&1)" ] ||
        { echo "FAIL: busybox sh and awk give other output"
          failures=$((failures + 1)); }
fi
[ "$failures" -eq 0 ] && echo "all fact cases passed"
exit $((failures > 0))
