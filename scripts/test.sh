#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
#   scripts/test.sh             the normal build and the whole suite
#   scripts/test.sh --all       also the address+undefined and the thread
#                               sanitizer builds, and the fuzz smoke runs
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
fi
