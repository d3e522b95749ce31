#!/usr/bin/env bash
# The dialog under Wine on a virtual display (tests/windows/dialog_win_test.cpp).
#   dialog_test.sh                   runs the suite
#   dialog_test.sh --screenshot OUT  also takes OUT (a PNG) from the full run,
#                                    inside a Wine desktop that draws the caption;
#                                    DPI=144 gives 150 % scaling
# Expects WINEPREFIX, BUILD_DIR, LINUX_BUILD_DIR (board-sim) and SOURCE_DIR
# (scripts/windows/test.sh sets them); sends to 127.0.0.1 only.
set -uo pipefail
SHOT=""
[ "${1:-}" = "--screenshot" ] && SHOT=$(realpath -m "$2")
TESTS="$BUILD_DIR/tests/windows/win_dialog_tests.exe"
WORK=$(mktemp -d)
XVFB_PID=""
cleanup() {
  wineserver -k >/dev/null 2>&1
  [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null && wait "$XVFB_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
. "$SOURCE_DIR/tests/windows/flash_image.sh"

Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$WORK/display" 2>/dev/null &
XVFB_PID=$!
for _ in $(seq 200); do [ -s "$WORK/display" ] && break; sleep 0.05; done
export DISPLAY=":$(head -n 1 "$WORK/display")"
# One wineserver for this display.
wineserver -k >/dev/null 2>&1
DPI=${DPI:-96}
wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$DPI" /f >/dev/null 2>&1

# loader-gui.exe itself: --udp and a HEX file whose folder and name lie
# outside code page 1252, Connect and Program clicked with the mouse at the
# template's places (dialog units scaled by the client size to the template's
# 432x258), and the image in board-sim's flash afterwards.
program_by_mouse() {
  local dir="$WORK/Prüfung" hex target window sim
  hex="$dir/Größe ñ 固件.hex"
  mkdir -p "$dir" && cp "$SOURCE_DIR/tests/data/sample.hex" "$hex"
  # sample.hex takes 10 requests (version, erase, 7 records, verify): the
  # board then stops and writes its flash.
  "$LINUX_BUILD_DIR/sim/board-sim" --udp 127.0.0.1:0 --max-requests 10 --dump "$WORK/flash.bin" \
    >"$WORK/sim.out" 2>"$WORK/sim.err" &
  sim=$!
  for _ in $(seq 100); do [ -s "$WORK/sim.out" ] && break; sleep 0.05; done
  target=$(sed -n '1s/^udp //p' "$WORK/sim.out")
  wine "$BUILD_DIR/loader-gui.exe" --udp "$target" "Z:$(echo "$hex" | tr / '\\')" >/dev/null 2>"$WORK/gui.err" &
  local gui=$!
  for _ in $(seq 300); do
    window=$(xdotool search --onlyvisible --name "Bootloader Application" 2>/dev/null | head -n 1)
    [ -n "$window" ] && break
    sleep 0.1
  done
  local X=0 Y=0 WIDTH=0 HEIGHT=0 ok=1
  if [ -n "$window" ]; then
    sleep 1
    eval "$(xdotool getwindowgeometry --shell "$window")"
    # click DU_X DU_Y: the point in dialog units, on the client area.
    click() { xdotool mousemove $((X + $1 * WIDTH / 432)) $((Y + $2 * HEIGHT / 258)) click 1; }
    click 47 173  # Connect (17,166 60x14)
    sleep 2
    click 66 210  # Program (17,203 98x14)
    for _ in $(seq 600); do kill -0 "$sim" 2>/dev/null || break; sleep 0.1; done
  fi
  kill -0 "$sim" 2>/dev/null && kill -TERM "$sim"
  wait "$sim" 2>/dev/null
  kill "$gui" 2>/dev/null
  wait "$gui" 2>/dev/null
  [ -n "$window" ] && [ -s "$WORK/flash.bin" ] && expect_flash "$hex" "$WORK/flash.bin" && ok=0
  if [ "$ok" = 0 ]; then
    echo "ok    loader-gui.exe --udp ADDR:PORT \"...\\Größe ñ 固件.hex\", Connect, Program: the image is in the flash"
  else
    echo "FAIL  loader-gui.exe --udp with a HEX file named outside code page 1252: window '${window}' ${WIDTH}x${HEIGHT}; $(tr -d '\r' <"$WORK/gui.err" | tail -n 2 | tr '\n' '|') $(tail -n 1 "$WORK/sim.err")"
  fi
  return "$ok"
}

if [ -z "$SHOT" ]; then
  wine "$TESTS" 2>/dev/null | tr -d '\r'
  status=${PIPESTATUS[0]}
  program_by_mouse || status=1
  exit "$status"
fi

# A Wine desktop window draws the caption and frame as Windows would; it is
# taken back out of the prefix at the end.
command -v convert >/dev/null || { echo "dialog_test: the screenshot needs ImageMagick (apt-get install imagemagick)" >&2; exit 2; }
wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /t REG_SZ /d Default /f >/dev/null 2>&1
wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /t REG_SZ /d 1280x900 /f >/dev/null 2>&1
trap 'wine reg delete "HKCU\Software\Wine\Explorer" /v Desktop /f >/dev/null 2>&1; cleanup' EXIT
wineserver -w
LOADER_SCREENSHOT_HOLD_MS=4000 wine "$TESTS" --gtest_filter='*FullRunOverUdp*' 2>/dev/null >"$WORK/out" &
RUN=$!
for _ in $(seq 600); do grep -q '^SHOWN' "$WORK/out" && break; sleep 0.1; done
read -r _ x y w h < <(grep '^SHOWN' "$WORK/out" | tr -d '\r')
[ -n "${w:-}" ] || { cat "$WORK/out"; echo "dialog_test: the run did not finish" >&2; exit 1; }
sleep 1.5
xwd -root -silent >"$WORK/screen.xwd"
# The desktop window sits at the screen's origin in Xvfb (no window manager).
convert "$WORK/screen.xwd" -crop "${w}x${h}+${x}+${y}" +repage "$SHOT"
wait "$RUN"
status=$?
tr -d '\r' <"$WORK/out"
echo "dialog_test: $SHOT (${w}x${h} at DPI $DPI)"
exit $status
