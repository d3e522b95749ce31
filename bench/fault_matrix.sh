#!/usr/bin/env bash
# Fault-injection campaign: full `loader program` runs against board-sim with
# each of its reply faults, a board killed mid-run, a pseudo-terminal closed
# mid-run and a fake hidraw node removed mid-run; prints the result table.
#
#   bench/fault_matrix.sh [--quick] [--runs N] [--jobs N] [--seed N] [--keep DIR] [BUILD_DIR]
#
# BUILD_DIR (default ${BUILD:-build}) holds cli/loader and sim/board-sim.
# --quick: one run of each kind of fault (well under a minute), for CTest.
# Exit status 0 when no run was silently corrupt, hung or unclear.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${BUILD:-build}
args=()
while [ $# -gt 0 ]; do
  case $1 in
    --quick) args+=(--quick) ;;
    --runs | --jobs | --seed | --keep) args+=("$1" "${2:?$1 needs a value}"); shift ;;
    -h | --help) sed -n '2,10p' "$0"; exit 0 ;;
    -*) echo "fault_matrix.sh: unknown option $1" >&2; exit 2 ;;
    *) build=$1 ;;
  esac
  shift
done
for bin in cli/loader sim/board-sim; do
  [ -x "$build/$bin" ] || { echo "fault_matrix.sh: no $bin under $build (pass the build folder)" >&2; exit 2; }
done

# The python side kills every process it started on its way out; this trap
# covers the case that it is itself interrupted or killed.
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

python3 "$here/fault_matrix.py" --build "$build" "${args[@]}" &
pid=$!
status=0
wait "$pid" || status=$?
pid=
exit "$status"
