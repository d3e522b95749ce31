#!/usr/bin/env bash
# Runs the Windows tests under Wine, in a private network namespace (loopback
# only) so that nothing can leave the machine:
#   - the GoogleTest suites through ctest (CMAKE_CROSSCOMPILING_EMULATOR=wine),
#   - tests/windows/e2e_test.sh: loader.exe against the Linux board-sim over
#     UDP and a COM port, the HEX oracle, and bad input against the Linux loader,
#   - tests/windows/dialog_test.sh: loader-gui.exe on a virtual display.
# BUILD_DIR is the Windows build (default build-windows); LINUX_BUILD_DIR the
# native one that provides board-sim and the Linux loader (default build).
set -euo pipefail
cd "$(dirname "$0")/../.."
SOURCE_DIR=$PWD
BUILD_DIR=$(realpath "${BUILD_DIR:-build-windows}")
LINUX_BUILD_DIR=$(realpath -m "${LINUX_BUILD_DIR:-build}")
JOBS=${JOBS:-$(($(nproc) < 8 ? $(nproc) : 8))}

if [ ! -x "$LINUX_BUILD_DIR/sim/board-sim" ] || [ ! -x "$LINUX_BUILD_DIR/cli/loader" ]; then
  BUILD_DIR=$LINUX_BUILD_DIR scripts/build.sh -DLOADER_BUILD_GUI=OFF -DLOADER_BUILD_BENCH=OFF >/dev/null
fi

# Wine hands the Unix environment on: the caller's loader settings (LOADER_USB
# and the rest) must not reach the loaders under test.
unset LOADER_USB LOADER_SERIAL LOADER_BAUD LOADER_UDP LOADER_DEVICE LOADER_SERIAL_NUMBER

# A prefix of the build's own, made once; tests never touch ~/.wine.
export WINEPREFIX="$BUILD_DIR/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "windows tests: making the Wine prefix $WINEPREFIX" >&2
  wineboot --init >/dev/null 2>&1 || true
  wineserver -w
fi
# Wine's sockets live in wineserver: it must start inside the namespace.
wineserver -k >/dev/null 2>&1 || true

run_in_namespace() {
  if unshare -n true 2>/dev/null; then
    unshare -n bash -c 'ip link set lo up && "$@"; status=$?; wineserver -k >/dev/null 2>&1; exit $status' bash "$@"
  else
    echo "windows tests: no private network namespace here (unshare -n); every test still sends to 127.0.0.1 only" >&2
    "$@"
  fi
}

export SOURCE_DIR BUILD_DIR LINUX_BUILD_DIR JOBS
run_in_namespace bash -c '
  set -e
  cd "$BUILD_DIR"
  # One wineserver, up before the tests start side by side: several first
  # wine processes racing to start it can lose a test without a word.
  wineserver -p >/dev/null 2>&1
  wine cmd /c exit >/dev/null 2>&1 || true
  ctest --output-on-failure -j"$JOBS" --timeout 300 -L windows
  "$SOURCE_DIR/tests/windows/e2e_test.sh"
  if [ -x "$SOURCE_DIR/tests/windows/dialog_test.sh" ]; then "$SOURCE_DIR/tests/windows/dialog_test.sh"; fi
'
