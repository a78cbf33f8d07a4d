#!/usr/bin/env bash
# SPDX-FileCopyrightText: The kelvaron_info authors
# SPDX-License-Identifier: MIT
# Runs the README's Quick start commands (its "$ " lines), in order, in a
# copy of the tree as a fresh clone has it, and holds what each prints,
# standard error included, to the lines the README shows under it.
#   readme_quick_start_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source_dir=$1 work=$2
# The copy and the ignore rules are git's: a source tree without git
# (an unpacked source package) has neither.
if ! git -C "$1" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "SKIP: $1 is not a git checkout"
  exit 77
fi
tree=$work/tree
rm -rf "$work"
mkdir -p "$tree"
git -C "$source_dir" ls-files -z --cached --others --exclude-standard |
  tar -C "$source_dir" --null -T - --ignore-failed-read -cf - |
  tar -C "$tree" -xf -

commands=() outputs=()
in_section='' in_block=''
while IFS= read -r line; do
  case $line in
    '## Quick start') in_section=1; continue ;;
    '## '*) [ -z "$in_section" ] || break ;;
  esac
  [ -n "$in_section" ] || continue
  if [[ $line == '    $ '* ]]; then
    commands+=("${line#'    $ '}")
    outputs+=("")
    in_block=1
  elif [ -n "$in_block" ] && [[ $line == '    '* ]]; then
    last=$((${#commands[@]} - 1))
    outputs[last]+=${line#'    '}$'\n'
  else
    in_block=
  fi
done <"$tree/README.md"

for program in scripts/run build/run/kelvaron_check 'build/run/kelvaron_set -n'; do
  if [[ " ${commands[*]} " != *"$program "* ]]; then
    echo "the Quick start runs no $program" >&2
    exit 1
  fi
done

# Two build jobs, as on CI, whatever this machine has (nproc reads it).
export OMP_NUM_THREADS=2
failed=0
for i in "${!commands[@]}"; do
  status=0
  actual=$(cd "$tree" && bash -c "${commands[i]}" 2>&1) || status=$?
  expected=${outputs[i]%$'\n'}
  if [ "$status" -ne 0 ] || [ "$actual" != "$expected" ]; then
    echo "\$ ${commands[i]}: status $status, printed:" >&2
    diff <(echo "$expected") <(echo "$actual") >&2 || true
    failed=1
  fi
done
[ "$failed" -eq 0 ] && rm -rf "$work"
exit "$failed"
