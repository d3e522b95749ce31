#!/usr/bin/env bash
# loader.exe program over a COM port under Wine: COM5 mapped to the
# pseudo-terminal of the Linux board-sim, a 310 KiB HEX file (115,500 data
# bytes in 16-byte records, bench/make_hex.py), each loader.exe given run
# side by side in one prefix, RUNS times each (default 1); prints the wall
# time of each run and whether it ended verified.
#
#   bench/windows_serial.sh LOADER_EXE...     e.g. an older build's and this one's
#   LINUX_BUILD_DIR (default build) provides board-sim; WINEPREFIX (default
#   build-windows/wineprefix-bench) is made when missing.
#
# Wine is the harness: the figures tell what a read costs per request there,
# not what Windows takes. Nothing is sent over a network.
set -uo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 1 ] || { sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
LINUX_BUILD_DIR=${LINUX_BUILD_DIR:-build}
RUNS=${RUNS:-1}
export WINEPREFIX=${WINEPREFIX:-$PWD/build-windows/wineprefix-bench} WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
WORK=$(mktemp -d)
SIM_PID=""
cleanup() {
  [ -n "$SIM_PID" ] && kill "$SIM_PID" 2>/dev/null && wait "$SIM_PID" 2>/dev/null
  rm -f "$WINEPREFIX/dosdevices/com5"
  rm -rf "$WORK"
}
trap cleanup EXIT
[ -f "$WINEPREFIX/system.reg" ] || { wineboot --init >/dev/null 2>&1; wineserver -w; }
python3 bench/make_hex.py "$WORK/fw.hex" --size 115500
# One wineserver, its own output kept out of the loader's stderr.
wineserver -p >/dev/null 2>&1
wine cmd /c exit >/dev/null 2>&1
for ((run = 1; run <= RUNS; run++)); do
  for exe in "$@"; do
    "$LINUX_BUILD_DIR/sim/board-sim" --pty >"$WORK/sim.out" 2>/dev/null &
    SIM_PID=$!
    for _ in $(seq 100); do [ -s "$WORK/sim.out" ] && break; sleep 0.05; done
    pty=$(sed -n '1s/^pty //p' "$WORK/sim.out")
    [ -n "$pty" ] || { echo "windows_serial: board-sim did not start" >&2; exit 1; }
    ln -sfn "$pty" "$WINEPREFIX/dosdevices/com5"
    start=$(date +%s%N)
    wine "$exe" --serial COM5 program "$WORK/fw.hex" >/dev/null 2>"$WORK/err"
    status=$?
    end=$(date +%s%N)
    kill "$SIM_PID" 2>/dev/null
    wait "$SIM_PID" 2>/dev/null
    SIM_PID=""
    rm -f "$WINEPREFIX/dosdevices/com5"
    [ -n "${KEEP_ERR:-}" ] && cp "$WORK/err" "$KEEP_ERR.$run"
    verified=no
    tr -d '\r' <"$WORK/err" | grep -qx "Verification successfull" && verified=yes
    printf '%-60s %8.2f s  status %d  verified %s\n' "$exe" "$(((end - start) / 1000000))e-3" "$status" "$verified"
  done
done
