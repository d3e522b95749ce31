#!/usr/bin/env bash
# The main job on a simulated board: builds what is missing, starts board-sim
# on a loopback UDP port, programs the sample image, shows the log and the
# board's verdict, and stops the board.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
if [ ! -x "$BUILD_DIR/cli/loader" ] || [ ! -x "$BUILD_DIR/sim/board-sim" ]; then
  BUILD_DIR=$BUILD_DIR scripts/build.sh
fi
IMAGE=${1:-tests/data/sample.hex}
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
