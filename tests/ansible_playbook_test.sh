#!/usr/bin/env bash
# SPDX-FileCopyrightText: The kelvaron_info authors
# SPDX-License-Identifier: MIT
# ansible_playbook_test.sh BIN_DIR DATA_FILE PLAYBOOK
# Runs the example playbook with the real ansible-playbook against
# localhost (local connection): BIN_DIR holds a kelvaron_set and a
# kelvaron_check built to read DATA_FILE, which is kept missing; the
# playbook writes a scratch file through -H, and the fact, in a scratch
# fact_path, must read that one. Each run, in check mode or for real, must
# report the changes it makes (or would make) and no others, write nothing
# in check mode, and gather the fact of the file it leaves.
set -u
bin_dir=$1 data_file=$2 playbook=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch" "$data_file"' EXIT
export PATH=$bin_dir:$PATH
export ANSIBLE_HOME=$scratch/ansible ANSIBLE_LOCAL_TEMP=$scratch/tmp \
    ANSIBLE_NOCOLOR=1 ANSIBLE_PYTHON_INTERPRETER=auto_silent \
    ANSIBLE_RETRY_FILES_ENABLED=0
facts=$scratch/facts.d
sample=$(dirname "$0")/../examples/Kelvaron.txt
rm -f "$data_file"
target=$scratch/Kelvaron.txt
cp "$sample" "$target"

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# play NAME CHECK MAC CHANGED DATA_MAC FACT_MAC: runs the playbook (with
# --check when CHECK is yes) to set MAC; the recap must count CHANGED
# changed tasks, the file must then hold DATA_MAC, and the fact gathered at
# the end must give FACT_MAC (none: no fact).
play() {
    local name=$1 check=$2 mac=$3 changed=$4 data_mac=$5 fact_mac=$6 args=()
    [ "$check" = yes ] && args=(--check)
    ansible-playbook -i localhost, -c local "${args[@]}" -v "$playbook" \
        -e "$(printf '{"kelvaron_identity": {"MAC": "%s"}, "kelvaron_fact_path": "%s", "kelvaron_data_file": "%s"}' \
            "$mac" "$facts" "$target")" >"$scratch/out" 2>&1
    local status=$?
    [ "$status" -eq 0 ] || fail "$name: ansible-playbook exited $status"
    grep -qE "^localhost +: ok=[0-9]+ +changed=$changed " "$scratch/out" ||
        fail "$name: recap: $(grep '^localhost ' "$scratch/out")"
    local got
    got=$(kelvaron_info -H "$target" -o raw mac)
    [ "$got" = "$data_mac" ] || fail "$name: the file holds the MAC $got"
    # The last task shows the fact gathered.
    got=$(sed -n '/^TASK \[Identity on the unit\]/,$p' "$scratch/out" |
        grep -oE '"mac": "[^"]*"')
    if [ "$fact_mac" = none ]; then
        [ -z "$got" ] || fail "$name: a fact gathered: $got"
    else
        [ "$got" = "\"mac\": \"$fact_mac\"" ] ||
            fail "$name: the fact gathered gives $got"
    fi
    [ "$failures" -eq 0 ] || cat "$scratch/out"
}

old=00:1B:C5:4A:12:7E new=00:1B:C5:4A:12:7F
# Check mode on a fresh unit: the directory, the fact and the identity would
# change; nothing is written.
play 'check, fresh' yes "$new" 3 "$old" none
[ ! -e "$facts" ] || fail "check mode made $facts"
cmp -s "$sample" "$target" || fail "check mode changed the data file"
# For real: all three, and the fact gives the new MAC.
play 'real, fresh' no "$new" 3 "$new" "$new"
[ -x "$facts/kelvaron_info.fact" ] || fail "the fact is not installed executable"
# Again, in either mode: nothing changes.
play 'real, again' no "$new" 0 "$new" "$new"
play 'check, again' yes "$new" 0 "$new" "$new"
# Check mode with another value: only the identity would change.
before=$(cksum <"$target")
play 'check, other MAC' yes "$old" 1 "$new" "$new"
[ "$(cksum <"$target")" = "$before" ] || fail "check mode wrote the file"
[ "$failures" -eq 0 ] && echo "all playbook cases passed"
exit $((failures > 0))
