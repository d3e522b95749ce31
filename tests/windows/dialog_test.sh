#!/usr/bin/env bash
# The dialog under Wine on a virtual display (tests/windows/dialog_win_test.cpp).
#   dialog_test.sh                   runs the suite
#   dialog_test.sh --screenshot OUT  also takes OUT (a PNG) from the full run,
#                                    inside a Wine desktop that draws the caption;
#                                    DPI=144 gives 150 % scaling
# Expects WINEPREFIX and BUILD_DIR (scripts/windows/test.sh sets them).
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

Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$WORK/display" 2>/dev/null &
XVFB_PID=$!
for _ in $(seq 200); do [ -s "$WORK/display" ] && break; sleep 0.05; done
export DISPLAY=":$(head -n 1 "$WORK/display")"
# One wineserver for this display.
wineserver -k >/dev/null 2>&1
DPI=${DPI:-96}
wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$DPI" /f >/dev/null 2>&1

if [ -z "$SHOT" ]; then
  wine "$TESTS" 2>/dev/null | tr -d '\r'
  exit "${PIPESTATUS[0]}"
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
