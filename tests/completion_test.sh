#!/usr/bin/env bash
# SPDX-FileCopyrightText: The kelvaron_info authors
# SPDX-License-Identifier: MIT
# completion_test.sh COMPLETION_DIR [EMULATOR...] KELVARON_INFO
# Loads bash-completion's library as an interactive shell does, then the
# programs' completion files, and checks what each offers for each command
# line.
set -u
completions=$1
shift
# shellcheck disable=SC1091
source /usr/share/bash-completion/bash_completion
for completion in "$completions"/*; do
    # shellcheck disable=SC1090
    source "$completion"
done

failures=0
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
touch "$scratch/Kelvaron.txt" "$scratch/Kelvaron.bak" "$scratch/other"
cd "$scratch" || exit 1

# The builtin compopt works only in a completion that bash itself runs;
# this one records what it is asked, one call a line.
# shellcheck disable=SC2317 # called by the completion functions
compopt() {
    compopt_asked+=("$*")
}

# check 'WORD WORD ... CURRENT' 'EXPECTED REPLIES (sorted)' ['COMPOPT CALLS']
check() {
    local line=$1 expected=$2
    compopt_asked=()
    read -ra COMP_WORDS <<<"$line"
    [[ $line == *' ' ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
    COMPREPLY=()
    "_${COMP_WORDS[0]}" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" \
        "${COMP_WORDS[COMP_CWORD - 1]}" 2>/dev/null
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd ' ')
    if [[ $got != "$expected" ]]; then
        echo "FAIL: '$line' gives '$got', expected '$expected'"
        failures=$((failures + 1))
    fi
    if [[ $# -ge 3 && $(printf '%s\n' "${compopt_asked[@]}") != "$3" ]]; then
        echo "FAIL: '$line' asks compopt '${compopt_asked[*]}', expected '$3'"
        failures=$((failures + 1))
    fi
}

check 'kelvaron_info --ou' '--output-fmt'
check 'kelvaron_info --k' '--kelvaron-file'
check 'kelvaron_info -' '--help --ignore-inv --kelvaron-file --output-fmt -H -h -i -o'
check 'kelvaron_info --' '--help --ignore-inv --kelvaron-file --output-fmt'
check 'kelvaron_info --help=' ''
check 'kelvaron_info --ignore-inv=' ''
check 'kelvaron_info -o ' 'full keyvalue raw standard'
check 'kelvaron_info -o k' 'keyvalue'
check 'kelvaron_info --output-fmt s' 'standard'
check 'kelvaron_info --out f' 'full'
check 'kelvaron_info --output-fmt=r' 'raw'
check 'kelvaron_info -H Kel' 'Kelvaron.bak Kelvaron.txt'
check 'kelvaron_info --kelvaron-file o' 'other'
check 'kelvaron_info prod' 'ProductionDate'
check 'kelvaron_info PROD' 'ProductionDate'
check 'kelvaron_info -o raw hwid b' 'BoardID'
check 'kelvaron_info m' 'MAC'
check 'kelvaron_info x' ''
check 'kelvaron_info -- -' ''
check 'kelvaron_info -- h' 'HWID'
check 'kelvaron_info -i -- mac -' ''

check 'kelvaron_check -' '--help --json --kelvaron-file --list --previous --quiet --require-seal --version -H -h -j -l -q'
check 'kelvaron_check --j' '--json'
check 'kelvaron_check --q' '--quiet'
check 'kelvaron_check -H Kel' 'Kelvaron.bak Kelvaron.txt'
check 'kelvaron_check --kelvaron-file=o' 'other'
check 'kelvaron_check --k Kel' 'Kelvaron.bak Kelvaron.txt'
check 'kelvaron_check ' ''
check 'kelvaron_set -' '--crlf --drop-previous --dry-run --from --help --kelvaron-file --parents --remove --repair --reseal --seal --undo --unseal --verbose --version --wait -H -R -f -h -n -p -r -u -v -w'
check 'kelvaron_set --dr' '--drop-previous --dry-run'
check 'kelvaron_set --u' '--undo --unseal'
check 'kelvaron_set --v' '--verbose --version'
check 'kelvaron_set --p' '--parents'
check 'kelvaron_set --r' '--remove --repair --reseal'
check 'kelvaron_set -f Kel' 'Kelvaron.bak Kelvaron.txt'
check 'kelvaron_set --from=o' 'other'
check 'kelvaron_set -f ' '- Kelvaron.bak Kelvaron.txt other'
check 'kelvaron_set --fr -' '-'
check 'kelvaron_set -w ' ''
check 'kelvaron_set --wait=' ''
check 'kelvaron_set -r ' 'BoardID HWID MAC ProductionDate'
check 'kelvaron_set --remove p' 'ProductionDate'
check 'kelvaron_set ' 'BoardID= HWID= MAC= ProductionDate=' '-o nospace'
check 'kelvaron_set -n ma' 'MAC='
check 'kelvaron_set hw' 'HWID=' '-o nospace'
check 'kelvaron_set -r h' 'HWID' ''
check 'kelvaron_set --rem b' 'BoardID' ''
check 'kelvaron_set hwid=K' ''
check 'kelvaron_set -H Kel' 'Kelvaron.bak Kelvaron.txt'
check 'kelvaron_set --k o' 'other'

# The names offered are the tool's own, in its spelling.
fields=$("$@" --help 2>/dev/null | sed 's/, / /g' | tr ' ' '\n' | sort |
    paste -sd ' ')
check 'kelvaron_info ' "$fields"
check 'kelvaron_set -r ' "$fields"
check 'kelvaron_set ' "${fields// /= }=" '-o nospace'
[[ -n $fields ]] || { echo "FAIL: the tool listed no fields"; failures=1; }

[[ $failures -eq 0 ]] && echo "all completion cases passed"
exit $((failures > 0))
