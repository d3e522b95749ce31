#!/usr/bin/env bash
# Drives the bash completion for loader as bash would, with the two
# bash-completion helpers it uses stubbed: _filedir answers "<files:GLOB>", and
# words are split at blanks only (as _init_completion -n : leaves them).
#   completion_test.sh LOADER SOURCE_DIR
set -uo pipefail
LOADER=$1 SOURCE_DIR=$2

# shellcheck disable=SC2034  # sets the caller's locals
_init_completion() {
  words=("${COMP_WORDS[@]}") cword=$COMP_CWORD
  cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
}
_filedir() { COMPREPLY+=("<files${1:+:$1}>"); }
__ltrim_colon_completions() { :; }
# shellcheck source=/dev/null
source "$SOURCE_DIR/completion/loader.bash"

# What completing LINE offers, one per line, sorted; a trailing space starts a new word.
complete_line() {
  local -a w
  read -ra w <<<"$1"
  [[ $1 == *" " ]] && w+=("")
  COMP_WORDS=("${w[@]}") COMP_CWORD=$((${#w[@]} - 1)) COMPREPLY=()
  _loader
  printf '%s\n' "${COMPREPLY[@]}" | sort -u | grep -v '^$'
}

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
expect() {  # LINE EXPECTED...: the offers are exactly EXPECTED
  local line=$1; shift
  local got want
  got=$(complete_line "$line" | tr '\n' ' ')
  want=$(printf '%s\n' "$@" | sort -u | grep -v '^$' | tr '\n' ' ')
  [ "$got" = "$want" ] || fail "'$line': offered '$got', expected '$want'"
}

# The commands and options that loader --help names are what is offered.
help=$("$LOADER" --help)
commands=$(awk '/^Subcommands:/ { on = 1; next } on && /^$/ { exit } on { print $1 }' <<<"$help")
# The options of a help text: those listed before its commands.
opts() { sed '/^Subcommands:/q' | grep -oE -- "(^|[ ,])--?[a-z][a-z-]*" | grep -oE -- '--?[a-z][a-z-]*'; }
# shellcheck disable=SC2086
expect "loader " $commands
# shellcheck disable=SC2046
expect "loader -" $(opts <<<"$help")
# shellcheck disable=SC2046
expect "loader --udp 127.0.0.1 program f.hex -" $(opts <<<"$help") $("$LOADER" program --help | opts)

while IFS='|' read -r line expected; do
  # shellcheck disable=SC2086
  expect "$line" $expected
done <<'CASES'
loader pro|program
loader v|verify version
loader program |<files>
loader --serial /dev/ttyUSB0 --baud 57600 write |<files>
loader verify --usb 4D8:3C |<files>
loader --udp 192.0.2.7:6234 info |<files>
loader program firmware.hex |
loader erase |
loader --usb |4D8:3C config doctor erase help info list program start verify version write
loader --usb 4D8:3C |config doctor erase help info list program start verify version write
loader --baud 1|115200 19200
loader --udp |
loader --hid-dev-root |<files:-d>
loader --report |<files>
loader program f.hex --record-size |
loader program fw.elf --format |auto bin elf hex srec
loader info flash.bin --address |
loader --progress |auto bar lines none
loader --wait 10 --progress lines program |<files>
loader --config ./settings.ini --trace frames.txt verify |<files>
loader --config |<files>
loader help |config doctor erase help info list program start verify version write
loader help program |
loader --serial-number |
CASES

# After --serial: the serial devices present, or any file when there are none.
offers=$(complete_line "loader --serial ")
[ -n "$offers" ] || fail "'loader --serial ': nothing offered"
while read -r o; do
  [[ $o == "<files>" || $o == /dev/* ]] || fail "'loader --serial ': offered '$o'"
done <<<"$offers"
expect "loader --serial ./my" "<files>"

[ $failures -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
echo "completion checked"
