#!/usr/bin/env bash
# completion_test.sh SCRIPT: runs the bash completion functions of SCRIPT on
# typed command lines in a scratch directory and compares the offered words.
set -uo pipefail
script=$1
# shellcheck disable=SC1091
source /usr/share/bash-completion/bash_completion
# shellcheck disable=SC1090
source "$script"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
mkdir sub
touch App.ini Other.sfv notes.txt changes.diff FileList.md5

failures=0
# complete FUNCTION LINE EXPECTED: LINE ends where the cursor is; EXPECTED is
# the sorted, blank-separated set of words that must be offered.
complete_line() {
  local func=$1 line=$2 expected=$3
  read -r -a COMP_WORDS <<<"$line"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMPREPLY=()
  "$func"
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | tr '\n' ' ' | sed 's/ $//')
  if [[ $got != "$expected" ]]; then
    echo "FAIL: '$line' offered [$got], expected [$expected]"
    failures=$((failures + 1))
  fi
}

complete_line _morvex "morvex s" "sync"
complete_line _morvex "morvex re" "resume"
complete_line _morvex "morvex sync " "App.ini FileList.md5 Other.sfv sub"
complete_line _morvex "morvex check App.ini -n" "-new"
complete_line _morvex "morvex resume App.ini -d" "-del -diff -dir"
complete_line _morvex "morvex resume App.ini -diff " "changes.diff sub"
complete_line _morvex "morvex sync App.ini -dir " "sub"
complete_line _morvex "morvex sync App.ini -ex" "-exdir -execmask -exmask -expath"
complete_line _morvex "morvex sync App.ini -d" "-del -dir -dryrun"
complete_line _morvex "morvex sync App.ini --" "--dry-run"
complete_line _morvex "morvex check App.ini -d" "-del -dir"
complete_line _morvex "morvex check App.ini -j" "-json"
complete_line _morvex "morvex sync App.ini -log " "App.ini FileList.md5 Other.sfv changes.diff notes.txt sub"
complete_line _morvex_server "morvex-server --l" "--list-cache --listen"
complete_line _morvex "morvex sync App.ini -maxdelete " ""
complete_line _morvex "morvex sync App.ini -wait " ""
complete_line _morvex "morvex build App.ini -w" ""
complete_line _morvex_server "morvex-server --ro" "--root"
complete_line _morvex_server "morvex-server --root " "sub"

if ((failures)); then exit 1; fi
echo "completion: all cases offered the expected words"
