#!/usr/bin/env bash
# SPDX-FileCopyrightText: The kelvaron_info authors
# SPDX-License-Identifier: MIT
# What the README and the pages under docs/ say of the tree, held to it:
# every build directory they name is one git ignores (so that reuse lint
# passes after a reader follows them), the testing page's legs are
# scripts/test's, in its order, the power-cut leg's figures are the
# scripts', and the benchmark page states each target scripts/bench judges.
#   check_docs.sh SOURCE_DIR
set -euo pipefail
cd "$1"
# The copy and the ignore rules are git's: a source tree without git
# (an unpacked source package) has neither.
if ! git -C "$1" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "SKIP: $1 is not a git checkout"
  exit 77
fi
pages=(README.md docs/*.md)
failed=0

mapfile -t directories < <(
  grep -ohE -- '(-B|--test-dir|--build|--install) +[A-Za-z][A-Za-z0-9_./-]*' \
    "${pages[@]}" | awk '{ print $2 }'
  grep -ohE '`build[A-Za-z0-9_./-]*' "${pages[@]}" | tr -d '`'
)
if [ ${#directories[@]} -eq 0 ]; then
  echo "no build directory found in ${pages[*]}" >&2
  exit 1
fi
for directory in $(printf '%s\n' "${directories[@]}" | sort -u); do
  if ! git check-ignore -q --no-index "${directory%/}/CMakeCache.txt"; then
    echo "the pages name the build directory $directory, which git does not ignore" >&2
    failed=1
  fi
done

legs=$(sed -n 's/^LEGS=(\(.*\))$/\1/p' scripts/test)
table=$(sed -n 's/^| \([a-z-]*\) | .*/\1/p' docs/testing.md | xargs)
# shellcheck disable=SC2016 # the backticks are the page's, not a command
passed=$(sed -n 's/.*`== passed: \([a-z -]*\)`.*/\1/p' docs/testing.md)
if [ -z "$legs" ] || [ "$table" != "$legs" ] || [ "$passed" != "$legs" ]; then
  echo "scripts/test's legs are '$legs'; docs/testing.md's table says" \
    "'$table' and its last line '$passed'" >&2
  failed=1
fi
# The power-cut leg's cuts and states, as scripts/test and scripts/powercut
# give them.
with_commas() { sed ':a; s/\B[0-9]\{3\}\>/,&/; ta' <<<"$1"; }
cuts=$(sed -n 's|.*/scripts/powercut" --cuts \([0-9]*\)$|\1|p' scripts/test)
states=$(with_commas "$(sed -n 's/^states=\([0-9]*\)$/\1/p' scripts/powercut)")
row=$(grep '^| powercut |' docs/testing.md)
for said in "\`scripts/powercut --cuts $cuts\`" "$cuts power cuts" \
  "into $states states"; do
  if [ -z "$cuts" ] || [ "$states" = "" ] || [[ $row != *"$said"* ]]; then
    echo "docs/testing.md's powercut row does not say '$said'" >&2
    failed=1
  fi
done
for said in "($cuts in the test suite" "($states in the suite)"; do
  if ! grep -qF -- "$said" docs/power-cuts.md; then
    echo "docs/power-cuts.md does not say '$said'" >&2
    failed=1
  fi
done

# Each target scripts/bench judges, as the benchmark page's prose states
# it (outside the dated run, which is a record of its day).
prose=$(awk '/^```/ { fenced = !fenced; next } !fenced' docs/benchmarks.md)
mapfile -t targets < <(grep 'target' scripts/bench |
  grep -oE '(<=|>=) [0-9][0-9.]*' | awk '{ print $2 }' | sort -u)
if [ ${#targets[@]} -eq 0 ]; then
  echo "no target found in scripts/bench" >&2
  failed=1
fi
for target in "${targets[@]}"; do
  written=$(with_commas "$target")
  if ! grep -qE "(^|[^0-9.,])${written//./\\.}(\$|[^0-9.,]|[.,]([^0-9]|\$))" \
    <<<"$prose"; then
    echo "scripts/bench judges a target of $target, which docs/benchmarks.md does not state" >&2
    failed=1
  fi
done
exit "$failed"
