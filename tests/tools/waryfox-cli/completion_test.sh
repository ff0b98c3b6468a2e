#!/usr/bin/env bash
# The bash completion of waryfox-cli against the program's own help: every
# command and option the help names is offered where it belongs, and option
# values complete as they should.
#   completion_test.sh COMPLETION_FILE WARYFOX_CLI
set -euo pipefail
# shellcheck source=/dev/null
source "$1"
CLI=$2
failures=0

# offers LINE: the completion's candidates for the last word of LINE.
offers() {
  read -r -a COMP_WORDS <<<"$1"
  if [[ $1 == *" " ]]; then COMP_WORDS+=(""); fi
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _waryfox_cli
  echo " ${COMPREPLY[*]} "
}
expect() {  # expect LINE WORD...: each WORD is offered for LINE
  local line=$1 got
  shift
  got=$(offers "$line")
  for w in "$@"; do
    if [[ $got != *" $w "* ]]; then
      echo "FAIL: '$line' does not offer '$w' (offers:$got)"
      failures=$((failures + 1))
    fi
  done
}
refuse() {  # refuse LINE WORD...: no WORD is offered for LINE
  local line=$1 got
  shift
  got=$(offers "$line")
  for w in "$@"; do
    if [[ $got == *" $w "* ]]; then
      echo "FAIL: '$line' offers '$w'"
      failures=$((failures + 1))
    fi
  done
}

help=$("$CLI" --help)
# Commands: the lines under "Commands:" up to the blank line.
commands=$(sed -n '/^Commands:/,/^$/p' <<<"$help" | grep -E '^  [a-z]' | awk '{ print $1 }' | sort -u)
[ -n "$commands" ] || { echo "FAIL: no commands in the help"; exit 1; }
# shellcheck disable=SC2086
expect "waryfox-cli " $commands
# Options: every "-x" or "--word" at the start of a help line.
options=$(grep -oE '^  (-[A-Za-z]|--[a-z-]+)(, (-[A-Za-z]|--[a-z-]+))?' <<<"$help" | tr -d ',' |
  tr ' ' '\n' | grep -E '^-' | sort -u)
[ -n "$options" ] || { echo "FAIL: no options in the help"; exit 1; }
# shellcheck disable=SC2086
expect "waryfox-cli devices -" $options
expect "waryfox-cli siren-test " run report
expect "waryfox-cli siren-test run --" --mode --global-timeout --no-activity-timeout --utc
refuse "waryfox-cli devices --" --mode --wait
expect "waryfox-cli report --w" --wait
expect "waryfox-cli -p 1884 siren-test run --mode " 0 1 2
refuse "waryfox-cli -p 1884 siren-test run --mode " 3 7
# A file for -c.
cd "$(dirname "$1")"
expect "waryfox-cli -c waryfox-cli.bash" "$(basename "$1")"
expect "waryfox-cli -h hub st" status

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "completion OK"
