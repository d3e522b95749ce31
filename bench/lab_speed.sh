#!/usr/bin/env bash
# The 1 MiB `loader program` run on real kernel drivers, side by side in one
# boot of the kernel lab (tests/vm): over hidraw on dummy_hcd's full-speed
# gadget, over cdc-acm on the same gadget, and over UDP on the guest's own
# loopback, each twice; with exchanges (requests the board answered) per
# second and each link's time relative to UDP's.
#
#   bench/lab_speed.sh [BUILD_DIR]     (default ${BUILD:-build}, built with the lab)
#
# The guest runs under TCG (no KVM): absolute times are an emulated CPU's;
# the ratios between the links, measured in the same boot, are the figures.
# Exits 77 when the lab cannot run here.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-${BUILD:-build}}
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
"$here/../tests/vm/lab.sh" --build "$build" speed >"$log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  cat "$log" >&2
  exit "$status"
fi
awk '
  /^lab-speed: / { ms[$2] += $4; ex[$2] += $6; n[$2]++ }
  END {
    if (!("udp" in ms)) { print "no figures" > "/dev/stderr"; exit 1 }
    udp = ms["udp"] / n["udp"]
    printf "%-6s %10s %10s %14s %10s\n", "link", "ms (mean)", "exchanges", "exchanges/s", "vs udp"
    split("hid acm udp", order, " ")
    for (i = 1; i <= 3; i++) {
      k = order[i]; if (!(k in ms)) continue
      t = ms[k] / n[k]; e = ex[k] / n[k]
      printf "%-6s %10.0f %10.0f %14.0f %9.2fx\n", k, t, e, e * 1000 / t, t / udp
    }
  }' "$log"
