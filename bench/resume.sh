#!/usr/bin/env bash
# `loader program --resume` after a run cut off halfway, beside a full run of
# the same image, over a pseudo-terminal that board-sim paces at 115200 baud
# 8N1, measured side by side in one run (alternating, medians):
#   full     `loader program FILE` on an erased board: erase, every record, verify;
#   resume   `loader program --resume FILE` alone, on a board whose full run was
#            stopped by SIGINT once the programming passed CUT_PERCENT: the
#            verifies that find what the board holds, the rest of the records,
#            the final verify.
# The ratio resume / full is the figure (target: at most 0.55 for a cut at 50 %).
#
#   bench/resume.sh [BUILD_DIR]   (default ${BUILD:-build}; needs loader and board-sim)
#   RUNS=N (default 3), SIZE=BYTES (default 0x10000, 16-byte records),
#   CUT_PERCENT=P (default 50).
#
# Serial only, on ptys board-sim opens. Exits non-zero only when something
# fails to run, not when the figure misses its target.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-${BUILD:-build}}
loader=$build/cli/loader
sim=$build/sim/board-sim
runs=${RUNS:-3}
size=${SIZE:-0x10000}
cut_percent=${CUT_PERCENT:-50}
for binary in "$loader" "$sim"; do
  [ -x "$binary" ] || { echo "missing $binary (build loader board-sim in $build)" >&2; exit 2; }
done

# shellcheck source=bench/servers.sh
. "$here/servers.sh"

hex=$work/image.hex
python3 "$here/make_hex.py" "$hex" --size "$size" --base 0x9D000000 --record 16
records=$(grep -c '^:' "$hex")

full_run() {
  start_server "$sim" --pty --baud 115200
  local t0 t1
  t0=$(now_ns)
  "$loader" --serial "${banner#pty }" --baud 115200 --progress none program "$hex" >"$work/full.log" 2>&1
  t1=$(now_ns)
  stop_server || true
  grep -q 'Verification successfull' "$work/full.log" || { echo "full run failed:" >&2; cat "$work/full.log" >&2; exit 1; }
  full_ns+=($((t1 - t0)))
}

resume_run() {
  start_server "$sim" --pty --baud 115200
  local device=${banner#pty } t0 t1 cut_pid
  # The cut: a full run stopped by SIGINT once its progress passed the mark.
  "$loader" --serial "$device" --baud 115200 --json program "$hex" >"$work/cut.json" 2>/dev/null &
  cut_pid=$!
  pids+=("$cut_pid")
  until grep -oE '"percent":[0-9]+' "$work/cut.json" 2>/dev/null | awk -F: -v p="$cut_percent" '$2 >= p { f = 1 } END { exit !f }'; do
    kill -0 "$cut_pid" 2>/dev/null || { echo "the run to cut ended first" >&2; exit 1; }
    sleep 0.01
  done
  kill -INT "$cut_pid"
  wait "$cut_pid" || true
  grep -q '"outcome":"interrupted"' "$work/cut.json" || { echo "cut run not interrupted" >&2; exit 1; }
  t0=$(now_ns)
  "$loader" --serial "$device" --baud 115200 --progress none program --resume "$hex" >"$work/resume.log" 2>&1
  t1=$(now_ns)
  stop_server || true
  grep -q 'Verification successfull' "$work/resume.log" || { echo "resume failed:" >&2; cat "$work/resume.log" >&2; exit 1; }
  grep -q 'without an erase' "$work/resume.log" || { echo "resume did not go on:" >&2; cat "$work/resume.log" >&2; exit 1; }
  held+=("$(grep -oE 'board holds the first [0-9]+' "$work/resume.log" | grep -oE '[0-9]+$')")
  verifies+=("$(grep -oE 'records \([0-9]+ verifies' "$work/resume.log" | grep -oE '[0-9]+ verifies' | grep -oE '[0-9]+')")
  resume_ns+=($((t1 - t0)))
}

full_ns=()
resume_ns=()
held=()
verifies=()
for _ in $(seq "$runs"); do
  full_run
  resume_run
done

full_med=$(median "${full_ns[@]}")
resume_med=$(median "${resume_ns[@]}")
awk -v f="$full_med" -v r="$resume_med" -v n="$runs" -v s="$size" -v rec="$records" -v h="$(median "${held[@]}")" \
  -v v="$(median "${verifies[@]}")" -v c="$cut_percent" 'BEGIN {
  printf "pty 115200 8N1, %d KiB image, %d records, %d runs each, cut once past %d %% of the programming\n", s / 1024, rec, n, c
  printf "  full run                 %7.3f s (median)\n", f / 1e9
  printf "  --resume after the cut   %7.3f s (median; board held %d of %d records, %.1f %%; %d verifies to find it)\n", r / 1e9, h, rec, 100 * h / rec, v
  printf "  ratio resume / full      %7.3f (target <= 0.55)\n", r / f
}'
