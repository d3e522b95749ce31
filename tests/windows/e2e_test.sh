#!/usr/bin/env bash
# loader.exe under Wine against the Linux programs:
#   1. info --json agrees with srec_cat (the image oracle) on start, length and
#      CRC for the HEX fixtures made by real tools; the malformed ones exit 4
#      with the same reason as the Linux loader gives;
#   2. a full program run over loopback UDP, and one over COM5 mapped to the
#      pseudo-terminal of board-sim --pty (and COM12, beyond the dialog's list),
#      leave the image in the board's flash;
#      Three boards at once, one of them silent, with a report line each;
#   3. bad input (a missing file, a folder, a port that does not exist, a UDP
#      port nobody answers on) gives the same message and exit status as Linux,
#      a file's reason in the system's words; the help of the three programs
#      speaks Windows, and loader.exe /? gives it;
#   4. the executables need only system DLLs; loader.exe and board-sim.exe
#      carry their manifest, loader-gui.exe none.
# Expects WINEPREFIX, BUILD_DIR (Windows build), LINUX_BUILD_DIR and SOURCE_DIR
# (scripts/windows/test.sh sets them); sends to 127.0.0.1 only.
set -uo pipefail
LOADER_EXE="$BUILD_DIR/loader.exe"
LOADER_LINUX="$LINUX_BUILD_DIR/cli/loader"
BOARD_SIM="$LINUX_BUILD_DIR/sim/board-sim"
DATA="$SOURCE_DIR/tests/data"
WORK=$(mktemp -d)
SIM_PID=""
cleanup() {
  [ -n "$SIM_PID" ] && kill "$SIM_PID" 2>/dev/null && wait "$SIM_PID" 2>/dev/null
  rm -f "$WINEPREFIX/dosdevices/com5" "$WINEPREFIX/dosdevices/com12"
  rm -rf "$WORK"
}
trap cleanup EXIT
passed=0
failed=0
check() {  # check NAME CONDITION-STATUS [DETAIL]
  if [ "$2" = 0 ]; then
    passed=$((passed + 1))
    echo "ok    $1"
  else
    failed=$((failed + 1))
    echo "FAIL  $1${3:+: $3}"
  fi
}
# Wine's console writes CR LF; Linux's LF.
wine_run() { wine "$LOADER_EXE" "$@" 2>"$WORK/err" | tr -d '\r' >"$WORK/out"; local s=${PIPESTATUS[0]}; tr -d '\r' <"$WORK/err" >"$WORK/err.txt"; return "$s"; }

# --- 1. the image oracle ------------------------------------------------------
# srec_cat's view of a file: the data range (the 0x1D... alias folded onto
# 0x9D...), widened as the loader documents it (start down to a multiple of 4,
# the end by its remainder), and CRC-16/XMODEM over it with gaps as 0xFF.
oracle() {
  local hex=$1 first last start end length
  srec_cat "$hex" -intel -crop 0x1D000000 0x1D500000 -offset 0x80000000 "$hex" -intel -crop 0x9D000000 0x9D500000 \
    -o "$WORK/folded.hex" -intel 2>/dev/null || return 1
  read -r first last < <(srec_info "$WORK/folded.hex" -intel | awk '/^Data:/{s=$2} /^ +[0-9A-F]+ - /{e=$3} /^Data:/{e=$4} END{print s, e}')
  start=$((0x$first - 0x$first % 4))
  end=$((0x$last + 1))
  end=$((end + end % 4))
  length=$((end - start))
  local crc
  crc=$(srec_cat "$WORK/folded.hex" -intel -crop $start $end -fill 0xFF $start $end -crc16-l-e $end -xmodem \
    -crop $end $((end + 2)) -offset -$end -o - -binary | od -An -tu1 | awk '{print $1 + 256 * $2}')
  echo "{\"start\":$start,\"length\":$length,\"crc\":$crc,\"format\":\"hex\"}"
}
for hex in "$DATA"/*.hex; do
  name=$(basename "$hex")
  expected=$(oracle "$hex")
  wine_run info --json "$hex"
  status=$?
  [ "$status" = 0 ] && [ "$(cat "$WORK/out")" = "$expected" ]
  check "info --json $name agrees with srec_cat" $? "got '$(cat "$WORK/out")' status $status, srec_cat says '$expected'"
done
for hex in "$DATA"/hostile/*.hex; do
  name=hostile/$(basename "$hex")
  (cd "$DATA" && "$LOADER_LINUX" info "$name" >/dev/null 2>"$WORK/linux.err")
  linux_status=$?
  (cd "$DATA" && wine_run info "$name")
  status=$?
  [ "$linux_status" != 0 ] || continue  # a hostile file the loader accepts (blank lines, LF only, ...)
  [ "$status" = 4 ] && diff -q "$WORK/linux.err" "$WORK/err.txt" >/dev/null
  check "info $name is refused with exit 4 and the Linux reason" $? "status $status: $(cat "$WORK/err.txt")"
done

# --- 2. full runs -------------------------------------------------------------
# The image as the board must hold it, from srec_cat, for comparing with the dump.
. "$SOURCE_DIR/tests/windows/flash_image.sh"
start_sim() {  # start_sim ARGS...: board-sim in the background; its first line in $SIM_LINE
  "$BOARD_SIM" "$@" >"$WORK/sim.out" 2>"$WORK/sim.err" &
  SIM_PID=$!
  for _ in $(seq 100); do [ -s "$WORK/sim.out" ] && break; sleep 0.05; done
  SIM_LINE=$(head -n 1 "$WORK/sim.out")
}
stop_sim() {
  kill -TERM "$SIM_PID" 2>/dev/null
  wait "$SIM_PID" 2>/dev/null
  SIM_PID=""
}

for hex in sample.hex srec_cat_sample.hex; do
  start_sim --udp 127.0.0.1:0 --dump "$WORK/udp.bin"
  wine_run --udp "${SIM_LINE#udp }" program "$DATA/$hex"
  status=$?
  stop_sim
  # The log is on stderr, the answers on stdout.
  grep -qx "Verification successfull" "$WORK/err.txt" && [ "$status" = 0 ] && expect_flash "$DATA/$hex" "$WORK/udp.bin"
  check "program $hex over UDP leaves the image in the board's flash" $? "status $status: $(tail -n 2 "$WORK/err.txt")"
done

for port in COM5 '\\.\COM12'; do
  device=$(echo "$port" | sed 's/.*COM/com/')
  start_sim --pty --dump "$WORK/pty.bin"
  ln -sfn "${SIM_LINE#pty }" "$WINEPREFIX/dosdevices/$device"
  wine_run --serial "$port" program "$DATA/sample.hex"
  status=$?
  stop_sim
  rm -f "$WINEPREFIX/dosdevices/$device"
  grep -qx "Verification successfull" "$WORK/err.txt" && [ "$status" = 0 ] && expect_flash "$DATA/sample.hex" "$WORK/pty.bin"
  check "program over --serial $port (a pseudo-terminal) leaves the image in the flash" $? "status $status: $(cat "$WORK/out" "$WORK/err.txt" | tail -n 3)"
done

# Several boards at once: one loader.exe per board (CreateProcessW, pipes),
# a board that never answers among them, a report line for each.
"$BOARD_SIM" --udp 127.0.0.1:0 --dump "$WORK/gang1.bin" >"$WORK/gang1.out" 2>/dev/null &
GANG1=$!
"$BOARD_SIM" --udp 127.0.0.1:0 --dump "$WORK/gang2.bin" >"$WORK/gang2.out" 2>/dev/null &
GANG2=$!
for _ in $(seq 100); do [ -s "$WORK/gang1.out" ] && [ -s "$WORK/gang2.out" ] && break; sleep 0.05; done
silent_port=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
wine_run --udp "$(cut -d' ' -f2 "$WORK/gang1.out")" --udp "$(cut -d' ' -f2 "$WORK/gang2.out")" \
  --udp "127.0.0.1:$silent_port" --timeout-scale 0.05 --report "$WORK/report.jsonl" program "$DATA/sample.hex"
status=$?
kill -TERM "$GANG1" "$GANG2" 2>/dev/null
wait "$GANG1" "$GANG2" 2>/dev/null
# The boards' loaders end with their parent (a job object); the next checks
# start once they are gone, so that none of them shares a moment with them.
for _ in $(seq 100); do pgrep -f 'loader\.exe' >/dev/null || break; sleep 0.05; done
[ "$status" = 5 ] && expect_flash "$DATA/sample.hex" "$WORK/gang1.bin" && expect_flash "$DATA/sample.hex" "$WORK/gang2.bin" &&
  grep -q '^\[3\] .* no response ' "$WORK/out" && [ "$(grep -c '"result":"success"' "$WORK/report.jsonl")" = 2 ]
check "program on three boards at once: two programmed, the silent one fails with exit 5" $? \
  "status $status: $(tail -n 5 "$WORK/out" | tr '\n' '|') $(cat "$WORK/err.txt")"

# --- 3. bad input, side by side with Linux ----------------------------------
same_as_linux() {  # same_as_linux NAME "WINDOWS ARGS" "LINUX ARGS" [DETAIL-PATTERN]
  # With DETAIL-PATTERN the message lines must match and the detail line (the
  # object and the system's reason, which differ by system) must match it.
  local name=$1 detail=${4:-}
  # shellcheck disable=SC2086  # the argument strings are split on purpose
  (cd "$DATA" && "$LOADER_LINUX" $3 >"$WORK/linux.out" 2>"$WORK/linux.err")
  local linux_status=$?
  # shellcheck disable=SC2086
  (cd "$DATA" && wine_run $2)
  local status=$?
  if [ -n "$detail" ]; then
    grep -v "$detail" "$WORK/linux.err" >"$WORK/linux.msg"
    grep -v "$detail" "$WORK/err.txt" >"$WORK/win.msg"
    [ "$status" = "$linux_status" ] && [ "$status" != 0 ] && diff -q "$WORK/linux.msg" "$WORK/win.msg" >/dev/null &&
      grep -q "$detail" "$WORK/err.txt" && diff -q "$WORK/linux.out" "$WORK/out" >/dev/null
  else
    [ "$status" = "$linux_status" ] && [ "$status" != 0 ] && diff -q "$WORK/linux.err" "$WORK/err.txt" >/dev/null &&
      diff -q "$WORK/linux.out" "$WORK/out" >/dev/null
  fi
  check "$name: exit $linux_status and the same message as on Linux" $? \
    "Windows $status '$(cat "$WORK/err.txt" | tr '\n' '|')' (stdout '$(tr '\n' '|' <"$WORK/out")'), Linux $linux_status '$(tr '\n' '|' <"$WORK/linux.err")'"
}
# A file that cannot be opened: the same lines, the reason in the system's
# own words (FormatMessage), not the C runtime's.
same_as_linux "a missing HEX file" "program missing.hex" "program missing.hex" "^loader: cannot open missing.hex: "
! grep -q "No such file or directory" "$WORK/err.txt"
check "a missing HEX file: the reason is the system's text" $? "$(cat "$WORK/err.txt")"
same_as_linux "a folder as the HEX file" "info hostile" "info hostile"
same_as_linux "a serial port that does not exist" "--serial COM239 program sample.hex" \
  "--serial /dev/ttyNONE239 program sample.hex" \
  "cannot open .*239: .*; 'loader list' shows the serial ports present\\|waits for .*239 to appear"
# A port on which nothing listens: ICMP port-unreachable answers every send.
free_port=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
same_as_linux "a UDP board that does not answer" "--udp 127.0.0.1:$free_port --timeout-scale 0.05 version" \
  "--udp 127.0.0.1:$free_port --timeout-scale 0.05 version"
same_as_linux "a host name that does not resolve" "--udp no-such-board.invalid version" \
  "--udp no-such-board.invalid version"

same_as_linux "an absolute path beginning with '/' (never a Windows-style option)" "info /no/such/firmware.hex" \
  "info /no/such/firmware.hex" "^loader: cannot open /no/such/firmware.hex: "
# "COM5:" never opens, and never appears: no --wait hint for it.
(cd "$DATA" && wine_run --serial COM5: program sample.hex)
status=$?
[ "$status" = 3 ] && grep -q "is not a port name" "$WORK/err.txt" && ! grep -q -- "--wait" "$WORK/err.txt"
check "--serial COM5: is refused without a --wait hint" $? "status $status: $(tr '\n' '|' <"$WORK/err.txt")"

# A HEX file more than 400 characters deep: no MAX_PATH buffer on the way
# (Windows itself also needs LongPathsEnabled; Wine does not ask).
deep="$WORK/deep"
for i in $(seq 8); do deep="$deep/folder-with-a-rather-long-name-number-$i-abcdefghijk"; done
mkdir -p "$deep" && cp "$DATA/sample.hex" "$deep/firmware.hex"
wine_run info "Z:$(echo "$deep/firmware.hex" | tr / '\\')"
status=$?
[ "$status" = 0 ] && grep -q "^start 0x9D000000 " "$WORK/out"
check "info opens a HEX file ${#deep} characters deep" $? "status $status: $(cat "$WORK/err.txt")"

# doctor's Windows checks: a named port that is not there is a finding.
(cd "$DATA" && wine_run --serial COM239 doctor --json)
status=$?
[ "$status" = 6 ] && grep -q '"check":"serial-port","ok":false,"text":"COM239 is not present"' "$WORK/out" &&
  grep -q '"check":"hid-device"' "$WORK/out"
check "doctor on Windows: a named COM port that is not present is a finding (exit 6)" $? "status $status: $(tr '\n' '|' <"$WORK/out")"

# The Windows spelling of the help, and help that speaks Windows.
wine "$LOADER_EXE" '/?' 2>&1 | tr -d '\r' >"$WORK/help"
status=${PIPESTATUS[0]}
wine "$LOADER_EXE" --help 2>&1 | tr -d '\r' >"$WORK/help-long"
[ "$status" = 0 ] && cmp -s "$WORK/help" "$WORK/help-long" && grep -q '%APPDATA%\\loader\\config.ini' "$WORK/help" &&
  grep -q "Ctrl-Break" "$WORK/help" && grep -q "^  set LOADER_SERIAL=COM5" "$WORK/help" &&
  ! grep -E 'hidraw|XDG_CONFIG_HOME|~/\.config|/dev/|SIGINT|--hid-sysfs-root|--hid-dev-root|--system-root' "$WORK/help" >/dev/null
check "loader.exe /? exits 0 with the help, which names %APPDATA% and nothing of Linux" $? \
  "status $status: $(grep -E 'hidraw|XDG|~/\.config|/dev/|SIG|-root' "$WORK/help" | head -n 3 | tr '\n' '|')"
wine "$BUILD_DIR/board-sim.exe" --help 2>&1 | tr -d '\r' >"$WORK/sim-help"
grep -q "udp" "$WORK/sim-help" && ! grep -E -- '--pty|--hidg|/dev/' "$WORK/sim-help" >/dev/null
check "board-sim.exe --help lists only what works on Windows" $? "$(grep -E -- '--pty|--hidg|/dev/' "$WORK/sim-help" | tr '\n' '|')"

# A GUI program: its help goes where stdout was sent (else the parent's
# console, else a message box), and says nothing of GTK or man pages.
wine "$BUILD_DIR/loader-gui.exe" --help 2>/dev/null | tr -d '\r' >"$WORK/gui-help"
status=${PIPESTATUS[0]}
[ "$status" = 0 ] && grep -q "^Usage: loader-gui" "$WORK/gui-help" && grep -q "loader.exe" "$WORK/gui-help" &&
  ! grep -E 'GTK|--display|loader\(1\)' "$WORK/gui-help" >/dev/null
check "loader-gui.exe --help reaches stdout and speaks Windows" $? "status $status: $(tr '\n' '|' <"$WORK/gui-help")"
# Its arguments come from the UTF-16 command line: in the ANSI argv, which
# Wine gives in code page 1252, "固件" would be "??".
wine "$BUILD_DIR/loader-gui.exe" "--固件" >/dev/null 2>"$WORK/gui-err"
status=$?
grep -q "unknown option '--固件'" "$WORK/gui-err" && [ "$status" = 2 ]
check "loader-gui.exe takes its arguments from the wide command line" $? "status $status: $(tr -d '\r' <"$WORK/gui-err")"

# --- 4. what the executables carry ------------------------------------------
for exe in loader.exe loader-gui.exe board-sim.exe; do
  x86_64-w64-mingw32-objdump -p "$BUILD_DIR/$exe" | awk '/DLL Name:/{print $3}' >"$WORK/dlls"
  # Only system DLLs: the C++ runtime, libgcc, winpthread and wx are inside.
  ! grep -Eiv '^(kernel32|user32|gdi32|advapi32|shell32|ole32|oleaut32|comctl32|comdlg32|uuid|rpcrt4|winspool|winmm|shlwapi|version|ws2_32|setupapi|msvcrt|uxtheme|oleacc|winhttp|imm32)\.(dll|drv)$' "$WORK/dlls" >/dev/null
  check "$exe needs only system DLLs" $? "$(tr '\n' ' ' <"$WORK/dlls")"
done
x86_64-w64-mingw32-windres -J coff -i "$BUILD_DIR/loader-gui.exe" -O rc 2>/dev/null >"$WORK/gui.rc"
grep -q '^134 14 /\* RT_GROUP_ICON \*/' "$WORK/gui.rc" && grep -q 'FILEVERSION 2, 0, 0, 0' "$WORK/gui.rc" &&
  grep -q 'BLOCK "040904e4"' "$WORK/gui.rc" && grep -q '101, "&About Derezu.rov"' "$WORK/gui.rc" &&
  ! grep -q 'RT_MANIFEST\|^1 24 ' "$WORK/gui.rc"
check "loader-gui.exe has icon group 134, the version block and string 101, and no manifest" $?
for exe in loader.exe board-sim.exe; do
  x86_64-w64-mingw32-windres -J coff -i "$BUILD_DIR/$exe" -O rc 2>/dev/null >"$WORK/exe.rc"
  grep -q '^1 24 ' "$WORK/exe.rc" && grep -q 'longPathAware' "$WORK/exe.rc" && grep -q 'activeCodePage' "$WORK/exe.rc"
  check "$exe carries a manifest with longPathAware and the UTF-8 code page" $?
done

echo "windows e2e: $passed passed, $failed failed"
[ "$failed" = 0 ]
