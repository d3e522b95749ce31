#!/usr/bin/env bash
# Checks that the man pages describe the options, commands, defaults and exit
# statuses that the programs' --help prints.
#   docs_test.sh LOADER BOARD_SIM SOURCE_DIR
set -uo pipefail
LOADER=$1 BOARD_SIM=$2 SOURCE_DIR=$3
MAN=$SOURCE_DIR/man

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# Words of a man page as they read, without roff escapes for - and fonts.
man_text() { sed -E 's/\\-/-/g; s/\\f[BIRP]//g; s/\\[:&]//g' "$1"; }
# The tags (.TP/.TQ) in section $2 of man page $1: the terms it defines.
man_tags() {
  man_text "$1" | awk -v sect="$2" '
    /^\.SH / { on = ($0 ~ "^\\.SH \"?" sect) ; next }
    on && take { print; take = 0; next }
    on && /^\.T[PQ]/ { take = 1 }'
}
options_in() { grep -oE -- "(^|[][ ,({'\"])--?[a-z][a-z-]*" | grep -oE -- '--?[a-z][a-z-]*' | sort -u; }
same_set() {  # what, from help, from docs
  local missing extra
  missing=$(comm -23 <(echo "$2") <(echo "$3") | tr '\n' ' ')
  extra=$(comm -13 <(echo "$2") <(echo "$3") | tr '\n' ' ')
  [ -z "$missing" ] || fail "$1: in --help but not documented: $missing"
  [ -z "$extra" ] || fail "$1: documented but not in --help: $extra"
}

# loader: the main help and every command's help.
main_help=$("$LOADER" --help) || fail "loader --help: exit status $?"
commands=$(awk '/^Subcommands:/ { on = 1; next } on && /^$/ { exit } on { print $1 }' <<<"$main_help" | sort)
[ -n "$commands" ] || fail "no commands found in loader --help"
all_help=$main_help
for cmd in $commands; do
  h=$("$LOADER" "$cmd" --help) || fail "loader $cmd --help: exit status $?"
  all_help+=$'\n'$h
  usage=$(grep -m1 '^Usage:' <<<"$h")
  if grep -q 'FILE' <<<"$usage"; then
    man_tags "$MAN/loader.1" COMMANDS | grep -qx ".BI $cmd \" file\"" ||
      fail "loader.1 shows '$cmd' without its file argument ($usage)"
  fi
done

help_opts=$(options_in <<<"$all_help")
same_set "loader.1 OPTIONS" "$help_opts" "$(man_tags "$MAN/loader.1" OPTIONS | options_in)"
same_set "loader.1 COMMANDS" "$commands" "$(man_tags "$MAN/loader.1" COMMANDS | awk '{ print $2 }' | sort -u)"

help_status=$(awk '/^Exit status:/ { on = 1; next } on && /^$/ { exit } on { print $1 }' <<<"$main_help" | sort)
same_set "loader.1 EXIT STATUS" "$help_status" "$(man_tags "$MAN/loader.1" "EXIT STATUS" | awk '{ print $2 }' | sort)"

# Every default and choice the help names is in the man page.
loader_man=$(man_text "$MAN/loader.1")
defaults=$( (grep -oE '\[default: [^]]+\]' <<<"$main_help" | sed -E 's/\[default: (.*)\]/\1/'
             grep -oE '\{[0-9,]+\}' <<<"$main_help" | tr -d '{}' | tr ',' '\n'
             grep -oE '=[^ ]+' <<<"$main_help" | grep -v '"' | cut -c2-
             grep -oE 'port [0-9]+' <<<"$main_help" | cut -d' ' -f2) | sort -u)
for d in $defaults; do
  grep -qF -- "$d" <<<"$loader_man" || fail "loader.1 does not mention '$d' from loader --help"
done

# board-sim.
sim_help=$("$BOARD_SIM" --help) || fail "board-sim --help: exit status $?"
same_set "board-sim.1 OPTIONS" "$(options_in <<<"$sim_help")" "$(man_tags "$MAN/board-sim.1" OPTIONS | options_in)"
sim_status=$(grep -oE '[0-9] (stopped|the transport|usage)' <<<"$sim_help" | cut -c1 | sort)
same_set "board-sim.1 EXIT STATUS" "$sim_status" "$(man_tags "$MAN/board-sim.1" "EXIT STATUS" | awk '{ print $2 }' | sort)"

# The pages format without warnings where groff is there to tell.
if command -v groff >/dev/null; then
  for page in "$MAN"/*.1; do
    warnings=$(sed 's/@PROJECT_VERSION@/0/' "$page" | groff -man -Tutf8 -ww -z 2>&1)
    [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
  done
fi

[ $failures -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
echo "man pages match --help"
