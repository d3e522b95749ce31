#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each one for a few seconds on a
# copy of its seed corpus. Exits non-zero when a target fails to build or
# finds a crash, a sanitizer report or a failed check.
#   fuzz/smoke.sh              5 s per target
#   FUZZ_SECONDS=30 fuzz/smoke.sh
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${FUZZ_BUILD_DIR:-build-fuzz}
SECONDS_PER_TARGET=${FUZZ_SECONDS:-5}
TARGETS=(fuzz_frame_parser fuzz_hex_image fuzz_elf_reader fuzz_srec_reader fuzz_request_builder fuzz_board)

CC=${CC:-clang} CXX=${CXX:-clang++}
if ! command -v "$CXX" >/dev/null || ! "$CXX" --version | grep -q clang; then
  echo "fuzz/smoke.sh: needs clang++ (libFuzzer); set CXX" >&2
  exit 1
fi
GENERATOR=()
command -v ninja >/dev/null && GENERATOR=(-G Ninja)
cmake -S fuzz -B "$BUILD_DIR" "${GENERATOR[@]}" -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" --target "${TARGETS[@]}"

# The seeds stay as committed; what a run adds goes to fuzz/corpus-run/.
WORK=fuzz/corpus-run
status=0
for target in "${TARGETS[@]}"; do
  mkdir -p "$WORK/$target" "$WORK/artifacts"
  cp -n fuzz/corpus/"$target"/* "$WORK/$target/" 2>/dev/null || true
  echo "== $target (${SECONDS_PER_TARGET}s)"
  if ! UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "$BUILD_DIR/$target" -max_total_time="$SECONDS_PER_TARGET" -timeout=10 -rss_limit_mb=4096 \
      -artifact_prefix="$WORK/artifacts/$target-" -print_final_stats=1 "$WORK/$target" \
      >"$WORK/$target.log" 2>&1; then
    echo "!! $target failed; last lines of $WORK/$target.log:" >&2
    tail -n 40 "$WORK/$target.log" >&2
    status=1
  else
    grep -E '^stat::number_of_executed_units|^Done' "$WORK/$target.log" || true
  fi
done
exit $status
