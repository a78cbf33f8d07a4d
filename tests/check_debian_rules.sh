#!/usr/bin/env bash
# SPDX-FileCopyrightText: The kelvaron_info authors
# SPDX-License-Identifier: MIT
# check_debian_rules.sh: what debian/rules has dh run, in the environment
# dpkg-buildpackage gives it (dpkg-architecture's variables and
# DEB_BUILD_OPTIONS): a native build configures the tests and runs those
# labelled unprivileged in dh_auto_test, with the jobs parallel=N asks for;
# nocheck and a cross build neither build nor run them.
set -u
cd "$(dirname "$0")/.." || exit 1
failures=0
native=$(dpkg --print-architecture)
cross=armhf
[ "$native" = armhf ] && cross=amd64

# check NAME HOST_ARCH DEB_BUILD_OPTIONS TESTS(yes|no) [TEXT...]: the
# commands of the configure and test steps, which must hold each TEXT.
check() {
    local name=$1 arch=$2 options=$3 tests=$4 commands text
    shift 4
    commands=$(DEB_BUILD_OPTIONS=$options dpkg-architecture -f -a "$arch" \
        -c make -s -n -f debian/rules override_dh_auto_configure \
        override_dh_auto_test 2>/dev/null)
    if [ "$tests" = yes ]; then
        set -- "$@" -DBUILD_TESTING=ON "--label-regex '^unprivileged\$'"
    else
        set -- "$@" -DBUILD_TESTING=OFF
        if grep -q ctest <<<"$commands"; then
            echo "FAIL: $name: runs tests: $commands"
            failures=$((failures + 1))
        fi
    fi
    for text in "$@"; do
        grep -qF -- "$text" <<<"$commands" || {
            echo "FAIL: $name: no '$text' in: $commands"
            failures=$((failures + 1))
        }
    done
}

check native "$native" '' yes
check 'native, parallel=3' "$native" 'parallel=3' yes '--parallel 3'
check nocheck "$native" 'nocheck parallel=3' no
check 'cross build' "$cross" '' no
[ "$failures" -eq 0 ] && echo "debian/rules: tests as each build asks"
exit $((failures > 0))
