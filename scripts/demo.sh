#!/usr/bin/env bash
# The main job on a simulated board: installs what is missing, builds the two
# programs it runs (loader and board-sim, nothing else), starts board-sim on a
# loopback UDP port, programs the sample image, shows the log and the board's
# verdict, and stops the board. The build's output goes to BUILD_DIR/demo-build.log,
# shown only when the build fails.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
IMAGE=${1:-tests/data/sample.hex}

scripts/install-deps.sh
mkdir -p "$BUILD_DIR"
LOG="$BUILD_DIR/demo-build.log"
echo "building loader and board-sim in $BUILD_DIR (output in $LOG)"
{
  # A build folder made earlier keeps its settings; a new one gets those of scripts/build.sh.
  [ -f "$BUILD_DIR/CMakeCache.txt" ] || cmake -S . -B "$BUILD_DIR" -DLOADER_WERROR=ON
  cmake --build "$BUILD_DIR" -j"$(nproc)" --target loader board-sim
} >"$LOG" 2>&1 || {
  cat "$LOG" >&2
  echo "demo: the build failed (output above, also in $LOG)" >&2
  exit 1
}

WORK=$(mktemp -d)
trap 'kill "$SIM" 2>/dev/null || true; rm -rf "$WORK"' EXIT

"$BUILD_DIR/sim/board-sim" --udp 127.0.0.1:0 --dump "$WORK/flash.bin" >"$WORK/sim.out" 2>"$WORK/sim.err" &
SIM=$!
for _ in $(seq 100); do grep -q '^udp ' "$WORK/sim.out" 2>/dev/null && break; sleep 0.05; done
ADDRESS=$(awk '/^udp /{print $2; exit}' "$WORK/sim.out")
echo "board-sim listening on $ADDRESS"

set +e
"$BUILD_DIR/cli/loader" --udp "$ADDRESS" program "$IMAGE"
STATUS=$?
set -e
kill -TERM "$SIM"; wait "$SIM" 2>/dev/null || true

echo "loader exit status: $STATUS"
echo "the board says: $(tail -n 1 "$WORK/sim.err" 2>/dev/null)"
exit $STATUS
