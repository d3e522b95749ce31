#!/usr/bin/env bash
# Times `loader info` against srec_cat computing the same CRC-16/XMODEM over
# the same range of a HEX file with 1 MiB of data (16-byte records, extended
# linear address records), whole process each, side by side in one run.
#
#   bench/info_vs_srec_cat.sh [PATH/TO/loader]     (default ${BUILD:-build}/cli/loader)
#
# Uses hyperfine when installed, else a timing loop of RUNS runs (default 20).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
loader=${1:-${BUILD:-build}/cli/loader}
runs=${RUNS:-20}
[ -x "$loader" ] || { echo "no loader binary at $loader (pass its path)" >&2; exit 2; }
command -v srec_cat >/dev/null || { echo "srec_cat not found (apt-get install srecord)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
hex=$work/bench_1mib.hex
python3 "$here/make_hex.py" "$hex" --size 0x100000 --base 0x9D000000 --record 16

# The range that `loader info` reports; srec_cat works on the same one.
read -r _ start _ length _ crc _ < <("$loader" info "$hex")
end=$(printf '0x%X' $((start + length)))
crc_end=$(printf '0x%X' $((start + length + 2)))

# srec_cat: keep the range, fill what no record covers with 0xFF, append the
# CRC-16/XMODEM (poly 0x1021, seed 0; srecord's default augmentation gives the
# standard result, 0x31C3 for "123456789") low byte first behind the range,
# then print only those two bytes.
srec_cmd="srec_cat $hex -intel -crop $start $end -fill 0xFF $start $end -crc16-l-e $end -xmodem -crop $end $crc_end -offset -$end -o - -binary"

srec_crc=$($srec_cmd | od -An -tx1 | awk '{ printf "0x%s%s", toupper($2), toupper($1) }')
echo "range start $start length $length"
echo "loader info CRC: $crc    srec_cat CRC: $srec_crc"
if [ "$((crc))" != "$((srec_crc))" ]; then
  echo "CRC mismatch: the two do not compute over the same bytes" >&2
  exit 1
fi

echo "srec_cat command: $srec_cmd"
if command -v hyperfine >/dev/null; then
  json=$work/times.json
  hyperfine -N --warmup 3 --runs "$runs" --export-json "$json" \
    -n "loader info" "$loader info $hex" \
    -n "srec_cat" "$srec_cmd"
  python3 - "$json" <<'PY'
import json, sys
r = {x["command"]: x["mean"] for x in json.load(open(sys.argv[1]))["results"]}
print("loader info %.2f ms   srec_cat %.2f ms   ratio srec_cat / loader info = %.1fx"
      % (r["loader info"] * 1e3, r["srec_cat"] * 1e3, r["srec_cat"] / r["loader info"]))
PY
else
  time_ns() {  # mean wall time of running "$@" $runs times, in ns
    local t0 t1
    t0=$(date +%s%N)
    for _ in $(seq "$runs"); do "$@" >/dev/null; done
    t1=$(date +%s%N)
    echo $(((t1 - t0) / runs))
  }
  loader_ns=$(time_ns "$loader" info "$hex")
  # shellcheck disable=SC2086  # the command line is split on purpose
  srec_ns=$(time_ns $srec_cmd)
  awk -v l="$loader_ns" -v s="$srec_ns" 'BEGIN {
    printf "loader info %.2f ms   srec_cat %.2f ms   ratio srec_cat / loader info = %.1fx\n", l / 1e6, s / 1e6, s / l }'
fi
