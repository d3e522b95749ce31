#!/usr/bin/env bash
# The 1 MiB `loader program` run against the floor of its own exchanges, on
# real kernel drivers, in one boot of the kernel lab (tests/vm): over hidraw
# and cdc-acm on dummy_hcd's gadget and over UDP on the guest's loopback.
# The floor is the same request and reply frames (recorded from a traced run)
# replayed by two small static programs of this folder, floor_host and
# floor_board, with plain blocking calls. Five rounds, the loader and the
# floor alternated; per link the medians, the spread (lowest to highest), the
# ratio of the medians and the median of the rounds' own ratios.
#
#   bench/lab_floor.sh [BUILD_DIR]     (default ${BUILD:-build}: loader, board-sim,
#                                       bench/floor_host, bench/floor_board built there)
#
# The guest runs under TCG and dummy_hcd does not pace transfers like a bus:
# absolute times are an emulated machine's; the ratios measured side by side
# in one boot are the figures. Rebuilds the lab's initramfs from BUILD_DIR
# first. LOADER_VM_TIMEOUT (default here 1500 s) bounds the boot.
# Exits 77 when the lab cannot run here.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-${BUILD:-build}}
for binary in cli/loader sim/board-sim bench/floor_host bench/floor_board; do
  [ -x "$build/$binary" ] || { echo "missing $build/$binary (build the project with the benchmarks)" >&2; exit 2; }
done
export LOADER_VM_TIMEOUT=${LOADER_VM_TIMEOUT:-1500}
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
{ "$here/../tests/vm/lab.sh" --build "$build" prepare && "$here/../tests/vm/lab.sh" --build "$build" bench-floor; } \
  >"$log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  grep -E '^(CHECK FAIL|FAILED|SKIPPED|lab:)' "$log" >&2 || cat "$log" >&2
  exit "$status"
fi
grep -E '^lab-floor: ' "$log" | awk '
  function median(list, n,   a, i, j, t) {
    split(list, a, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  function lowest(list,   a, n, i, m) { n = split(list, a, " "); m = a[1]; for (i = 2; i <= n; i++) if (a[i] < m) m = a[i]; return m }
  function highest(list,   a, n, i, m) { n = split(list, a, " "); m = a[1]; for (i = 2; i <= n; i++) if (a[i] > m) m = a[i]; return m }
  # lab-floor: LINK loader|floor ROUND ms MS exchanges N
  {
    key = $2 " " $3
    ms[key] = ms[key] " " $6; n[key]++
    at[$2 " " $3 " " $4] = $6
    ex[key] = $8
    if ($3 == "loader") rounds[$2] = rounds[$2] " " $4
  }
  END {
    printf "%-4s %6s %9s %-13s %9s %-13s %8s %13s\n", "link", "rounds", "loader ms", "(spread)", "floor ms", "(spread)", "ratio", "round ratios"
    split("hid acm udp", order, " ")
    for (k = 1; k <= 3; k++) {
      l = order[k]
      if (!((l " loader") in n) || !((l " floor") in n)) continue
      lm = median(ms[l " loader"], n[l " loader"]); fm = median(ms[l " floor"], n[l " floor"])
      ratios = ""; count = 0
      split(rounds[l], r, " ")
      for (i in r) if ((l " floor " r[i]) in at) { ratios = ratios " " at[l " loader " r[i]] / at[l " floor " r[i]]; count++ }
      printf "%-4s %6d %9.0f %-13s %9.0f %-13s %7.2fx %6.2fx (%.2f-%.2f)\n", l, n[l " loader"], lm,
        "(" lowest(ms[l " loader"]) "-" highest(ms[l " loader"]) ")", fm,
        "(" lowest(ms[l " floor"]) "-" highest(ms[l " floor"]) ")", lm / fm,
        median(ratios, count), lowest(ratios), highest(ratios)
      if (ex[l " loader"] != ex[l " floor"])
        printf "     note: the loader made %s exchanges, the floor %s\n", ex[l " loader"], ex[l " floor"]
    }
  }'
