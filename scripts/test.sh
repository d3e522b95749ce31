#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
#   scripts/test.sh             the normal build and the whole suite
#   scripts/test.sh --all       also the address+undefined and the thread
#                               sanitizer builds, the fuzz smoke runs, and the
#                               Windows build with its tests, installer and zip
#                               under Wine (scripts/build-windows.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
ALL=0
[ "${1:-}" = "--all" ] && ALL=1
JOBS=$(nproc)

BUILD_DIR=build scripts/build.sh
(cd build && ctest --output-on-failure -j"$JOBS" --timeout 600)

if [ "$ALL" = 1 ]; then
  for san in address thread; do
    BUILD_DIR=build-$san scripts/build.sh -DLOADER_SANITIZE=$san -DLOADER_BUILD_BENCH=OFF
    (cd build-$san && ctest --output-on-failure -j"$JOBS" --timeout 900)
  done
  if [ -x fuzz/smoke.sh ]; then fuzz/smoke.sh; fi
  # The Windows programs, cross-built and tested under Wine against the Linux
  # board-sim of the normal build. wxWidgets for MSW is built once into a
  # cache outside the tree (about 9 minutes on 2 cores the first time).
  BUILD_DIR=build-windows LINUX_BUILD_DIR=build scripts/build-windows.sh --test --package
fi
