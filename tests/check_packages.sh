#!/usr/bin/env bash
# SPDX-FileCopyrightText: The kelvaron_info authors
# SPDX-License-Identifier: MIT
# check_packages.sh SAMPLE DEB...
# Each package must be lintian-clean at warning level, depend on GLib and
# the C library only, and hold programs that, unpacked into a scratch root,
# print the sample's fields and find it sound (armhf ones under qemu-arm).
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

for deb in "$@"; do
    name=$(basename "$deb")
    lintian --fail-on error,warning --display-info "$deb" 2>/dev/null ||
        fail "$name: lintian reports an error or a warning"

    depends=$(dpkg-deb --field "$deb" Depends)
    others=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//' |
        grep -vxE 'libc6|libglib2\.0-0')
    [[ $depends == *libc6* && $depends == *libglib2.0-0* && -z $others ]] ||
        fail "$name: Depends is '$depends'"

    root=$(mktemp -d)
    dpkg-deb -x "$deb" "$root"
    run=("$root/usr/bin/kelvaron_info")
    [ "$(dpkg-deb --field "$deb" Architecture)" = armhf ] &&
        run=(qemu-arm "${run[@]}")
    output=$("${run[@]}" -H "$sample" -o keyvalue hwid boardid mac \
        productiondate)
    [ "$output" = "$expected" ] || fail "$name: the binary printed '$output'"
    check=("$root/usr/bin/kelvaron_check" -H "$sample")
    [ "$(dpkg-deb --field "$deb" Architecture)" = armhf ] &&
        check=(qemu-arm "${check[@]}")
    "${check[@]}" || fail "$name: kelvaron_check finds fault with the sample"
    for file in usr/share/man/man1/kelvaron_info.1.gz \
        usr/share/man/man1/kelvaron_check.1.gz \
        usr/share/man/man1/kelvaron_set.1.gz \
        usr/bin/kelvaron_set \
        usr/share/bash-completion/completions/kelvaron_set \
        usr/share/bash-completion/completions/kelvaron_info \
        usr/share/bash-completion/completions/kelvaron_check \
        usr/share/kelvaron_info/contrib/prometheus/kelvaron_info_collector \
        usr/share/kelvaron_info/contrib/ansible/kelvaron_info.fact \
        usr/share/doc/kelvaron-info/copyright; do
        [ -e "$root/$file" ] || fail "$name: no $file"
    done
    rm -rf "$root"
    echo "$name: lintian clean, Depends: $depends"
done
exit $((failures > 0))
