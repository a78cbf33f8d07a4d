#!/usr/bin/env bash
# SPDX-FileCopyrightText: The kelvaron_info authors
# SPDX-License-Identifier: MIT
# check_packages.sh SAMPLE DEB...
# Each package must be lintian-clean at warning level and depend only on
# what it needs (GLib and the C library for a program's package, the
# checker's package for the fleet scripts'). Unpacked alone into a scratch
# root, it must hold its own files and no other package's, and its programs
# must run there (armhf ones under qemu-arm): the reader prints the
# sample's fields without the writer beside it, the checker finds the
# sample sound, the writer writes, and the fleet scripts, without the
# checker, say so rather than report a healthy unit.
set -u
sample=$1
shift
expected='HWID=KV-HW-2041-A3
BoardID=FSN19051400372
MAC=00:1B:C5:4A:12:7E
ProductionDate=2019-05-14 08:30:00'
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

man=usr/share/man
completions=usr/share/bash-completion/completions
contrib=usr/share/kelvaron_info/contrib
# The files of each package, beside its copyright and changelog.
declare -A files=(
    [kelvaron-info]="usr/bin/kelvaron_info $man/man1/kelvaron_info.1.gz
        $completions/kelvaron_info $man/man5/kelvaron_file.5.gz
        usr/share/doc/kelvaron-info/examples/Kelvaron.txt"
    [kelvaron-check]="usr/bin/kelvaron_check $man/man1/kelvaron_check.1.gz
        $completions/kelvaron_check"
    [kelvaron-set]="usr/bin/kelvaron_set $man/man1/kelvaron_set.1.gz
        $completions/kelvaron_set"
    [kelvaron-info-fleet]="$contrib/prometheus/kelvaron_info_collector
        $contrib/prometheus/kelvaron_info.rules.yml
        $contrib/ansible/kelvaron_info.fact
        $contrib/ansible/kelvaron_info.yml
        lib/systemd/system/kelvaron-info-collector.service
        lib/systemd/system/kelvaron-info-collector.path
        lib/systemd/system/kelvaron-info-collector.timer"
)

# run_in ROOT PROGRAM ARGS...: the root's program, under qemu-arm for armhf.
run_in() {
    local root=$1 program=$2
    shift 2
    if [ "$arch" = armhf ]; then
        qemu-arm "$root/usr/bin/$program" "$@"
    else
        "$root/usr/bin/$program" "$@"
    fi
}

for deb in "$@"; do
    name=$(basename "$deb")
    package=$(dpkg-deb --field "$deb" Package)
    arch=$(dpkg-deb --field "$deb" Architecture)
    lintian --fail-on error,warning --display-info "$deb" 2>/dev/null ||
        fail "$name: lintian reports an error or a warning"

    depends=$(dpkg-deb --field "$deb" Depends)
    needed='libc6|libglib2\.0-0'
    [ "$package" = kelvaron-info-fleet ] && needed=kelvaron-check
    others=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//' |
        grep -vxE "$needed")
    [[ -n $depends && -z $others ]] || fail "$name: Depends is '$depends'"

    root=$(mktemp -d)
    dpkg-deb -x "$deb" "$root"
    want=$(for file in ${files[$package]} \
        usr/share/doc/"$package"/{copyright,changelog.gz}; do
        echo "$file"; done | sort)
    got=$(cd "$root" && find . ! -type d | sed 's|^\./||' | sort)
    [ "$got" = "$want" ] || fail "$name: holds $(tr '\n' ' ' <<<"$got")"

    case $package in
    kelvaron-info)
        output=$(run_in "$root" kelvaron_info -H "$sample" -o keyvalue hwid \
            boardid mac productiondate)
        [ "$output" = "$expected" ] ||
            fail "$name: the reader printed '$output'"
        ;;
    kelvaron-check)
        run_in "$root" kelvaron_check -H "$sample" ||
            fail "$name: kelvaron_check finds fault with the sample"
        output=$(run_in "$root" kelvaron_check --list -H "$sample")
        [[ $output == *$'\nfield\tHWID\tKV-HW-2041-A3\n'*$'\nstatus\tok' ]] ||
            fail "$name: kelvaron_check --list printed '$output'"
        ;;
    kelvaron-set)
        cp "$sample" "$root/data.txt"
        if ! run_in "$root" kelvaron_set -H "$root/data.txt" 1=NEW ||
            ! grep -q $'^1\t:NEW\r$' "$root/data.txt"; then
            fail "$name: kelvaron_set did not write"
        fi
        ;;
    kelvaron-info-fleet)
        # What postinst enables and starts, per unit: the timer and the
        # path unit, which start the service; never the service on its own,
        # which would run once at install and not again.
        control=$(mktemp -d)
        dpkg-deb -e "$deb" "$control"
        while read -r unit enabled started; do
            [ -f "$control/postinst" ] &&
                grep -qE "deb-systemd-helper enable .*'$unit'" \
                    "$control/postinst" && got_enabled=yes || got_enabled=no
            [ -f "$control/postinst" ] &&
                grep -qE "deb-systemd-invoke \\\$_dh_action .*'$unit'" \
                    "$control/postinst" && got_started=yes || got_started=no
            [ "$got_enabled $got_started" = "$enabled $started" ] ||
                fail "$name: postinst: $unit enabled $got_enabled, started" \
                    "$got_started; wanted $enabled, $started"
        done <<'UNITS'
kelvaron-info-collector.timer yes yes
kelvaron-info-collector.path yes yes
kelvaron-info-collector.service no no
UNITS
        rm -rf "$control"
        # Alone: no kelvaron_check to run, so no healthy unit, and a reason.
        if ! PATH=/usr/bin:/bin command -v kelvaron_check >/dev/null; then
            output=$(PATH=/usr/bin:/bin /bin/sh \
                "$root/$contrib/prometheus/kelvaron_info_collector" 2>&1)
            status=$?
            if [ $status -ne 1 ] ||
                ! grep -qx 'kelvaron_factory_read_success 0' <<<"$output" ||
                ! grep -qx 'kelvaron_check gave no verdict (exit 127)' \
                    <<<"$output"; then
                fail "$name: the collector alone gave $status: '$output'"
            fi
        fi
        ;;
    esac
    rm -rf "$root"
    echo "$name: lintian clean, alone in its root, Depends: $depends"
done
exit $((failures > 0))
