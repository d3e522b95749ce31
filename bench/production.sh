#!/usr/bin/env bash
# Fewer exchanges per image: `loader program` of a 1 MiB image (16-byte
# records, as objcopy writes them) against board-sim, in its default form,
# with --record-size 40, and -- on an image whose every fourth 4 KiB page is
# blank -- default and --skip-blank; side by side in one run:
#   - exchanges (requests the board answered, as it counts them) and frame
#     bytes both ways (a traced run of each variant over UDP);
#   - UDP loopback: the whole loader run against the bare ping-pong floor
#     with the same exchanges (loader_bench_pingpong, the sizes of the traced
#     run), RUNS runs each, medians;
#   - a pseudo-terminal paced at 115200 baud 8N1 (board-sim --baud): the run
#     against the wire time of the bytes moved both ways, PTY_RUNS runs;
#   and every figure as a ratio against the default of its image and against
#   the floor of its link.
#
#   bench/production.sh [BUILD_DIR]   (default ${BUILD:-build}; needs loader,
#                                      board-sim and loader_bench_pingpong)
#   RUNS=N (default 5), PTY_RUNS=N (default 1), PTY_SIZE=BYTES (default the
#   1 MiB of the UDP image; a pty run of it takes about two minutes),
#   SKIP_PTY=1, SKIP_LAB=1.
#   - where the kernel lab runs (tests/vm/lab.sh: qemu, the Debian kernel),
#     the same four variants over real hidraw on dummy_hcd's full-speed
#     gadget in one boot: time and exchanges against the default. dummy_hcd
#     does not pace transfers as a bus does, so that leg has no wire floor;
#     the guest is emulated (TCG), so only its ratios mean anything.
#
# Every socket is on 127.0.0.1. Exits non-zero only when something fails to
# run, not when a figure misses its target.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-${BUILD:-build}}
loader=$build/cli/loader
sim=$build/sim/board-sim
pingpong=$build/bench/loader_bench_pingpong
runs=${RUNS:-5}
pty_runs=${PTY_RUNS:-1}
size=0x100000
pty_size=${PTY_SIZE:-$size}
for binary in "$loader" "$sim" "$pingpong"; do
  [ -x "$binary" ] || { echo "missing $binary (build loader board-sim loader_bench_pingpong in $build)" >&2; exit 2; }
done
for tool in python3 strace; do
  command -v "$tool" >/dev/null || { echo "$tool not found" >&2; exit 2; }
done

# shellcheck source=bench/servers.sh
. "$here/servers.sh"

# The images.
plain=$work/plain.hex
blank=$work/blank.hex
python3 "$here/make_hex.py" "$plain" --size "$size" --record 16
python3 "$here/make_hex.py" "$blank" --size "$size" --record 16 --blank-every 4 --seed 2
pty_plain=$work/pty_plain.hex
pty_blank=$work/pty_blank.hex
python3 "$here/make_hex.py" "$pty_plain" --size "$pty_size" --record 16
python3 "$here/make_hex.py" "$pty_blank" --size "$pty_size" --record 16 --blank-every 4 --seed 2

names=("default" "--record-size 40" "default" "--skip-blank")
images=("$plain" "$plain" "$blank" "$blank")
pty_images=("$pty_plain" "$pty_plain" "$pty_blank" "$pty_blank")
flags=("" "--record-size 40" "" "--skip-blank")
bases=(0 0 2 2)  # the variant each is compared with

# Runs the loader once against the board whose banner is $banner; checks the verify.
# shellcheck disable=SC2086  # the flags split on purpose
run_loader() {  # LINK_ARGS IMAGE FLAGS
  "$loader" $1 program "$2" $3 >"$work/run.log" 2>&1 ||
    { echo "loader $1 program $2 $3 failed:" >&2; cat "$work/run.log" >&2; exit 1; }
  grep -q '^Verification successfull$' "$work/run.log" || { echo "no verify" >&2; exit 1; }
}

# --- 1. Exchanges and bytes: one traced run of each variant over UDP; the
# board reads each request and answers it with one reply.
exchanges=()
bytes=()
for v in 0 1 2 3; do
  start_server strace -f --seccomp-bpf -qq -e signal=none -e trace=recvfrom,sendto -s 0 -o "$work/trace.$v" \
    "$sim" --udp 127.0.0.1:0
  run_loader "--udp 127.0.0.1:$(port_of "$banner")" "${images[v]}" "${flags[v]}"
  stop_traced
  # Only calls that moved bytes ("= 45"); a receive that found nothing ends otherwise.
  awk '$2 ~ /^recvfrom\(/ && /= [1-9][0-9]*$/ { request = $NF }
       $2 ~ /^sendto\(/ && /= [1-9][0-9]*$/ && request { print request, $NF; request = 0 }' "$work/trace.$v" >"$work/sizes.$v"
  exchanges+=("$(wc -l <"$work/sizes.$v")")
  bytes+=("$(awk '{ s += $1 + $2 } END { print s + 0 }' "$work/sizes.$v")")
  [ "${exchanges[v]}" -gt 0 ] || { echo "no exchanges traced for ${names[v]}" >&2; exit 1; }
done

# --- 2. UDP: the whole loader run against its ping-pong floor, alternating.
declare -A udp_ns floor_ns
for _ in $(seq "$runs"); do
  for v in 0 1 2 3; do
    start_server "$sim" --udp 127.0.0.1:0
    t0=$(now_ns)
    run_loader "--udp 127.0.0.1:$(port_of "$banner")" "${images[v]}" "${flags[v]}"
    t1=$(now_ns)
    stop_traced
    udp_ns[$v]+="$((t1 - t0)) "
    t0=$(now_ns)
    "$pingpong" "$work/sizes.$v" >/dev/null
    t1=$(now_ns)
    floor_ns[$v]+="$((t1 - t0)) "
  done
done

# --- 3. The pty at 115200 baud against the wire time of its bytes (the same
# frames as over UDP, scaled to the pty image's size when that differs).
declare -A pty_ns pty_bytes
if [ -z "${SKIP_PTY:-}" ]; then
  for v in 0 1 2 3; do
    if [ "$((pty_size))" -eq "$((size))" ]; then
      pty_bytes[$v]=${bytes[v]}
    else
      start_server strace -f --seccomp-bpf -qq -e signal=none -e trace=recvfrom,sendto -s 0 -o "$work/ptrace.$v" \
        "$sim" --udp 127.0.0.1:0
      run_loader "--udp 127.0.0.1:$(port_of "$banner")" "${pty_images[v]}" "${flags[v]}"
      stop_traced
      pty_bytes[$v]=$(awk '$2 ~ /^(recvfrom|sendto)\(/ && /= [1-9][0-9]*$/ { s += $NF } END { print s + 0 }' "$work/ptrace.$v")
    fi
    for _ in $(seq "$pty_runs"); do
      start_server "$sim" --pty --baud 115200
      t0=$(now_ns)
      run_loader "--serial ${banner#pty } --baud 115200" "${pty_images[v]}" "${flags[v]}"
      t1=$(now_ns)
      stop_traced
      pty_ns[$v]+="$((t1 - t0)) "
    done
  done
fi

# --- 4. hidraw in the kernel lab, one boot for all four variants.
declare -A lab_ms lab_ex
lab_note=""
if [ -z "${SKIP_LAB:-}" ]; then
  lab_status=0
  { "$here/../tests/vm/lab.sh" --build "$build" prepare &&
    "$here/../tests/vm/lab.sh" --build "$build" bench-production; } >"$work/lab.log" 2>&1 || lab_status=$?
  if [ "$lab_status" -eq 0 ]; then
    lab_names=("default" "record-size-40" "blank" "skip-blank")
    for v in 0 1 2 3; do
      read -r lab_ms[$v] lab_ex[$v] < <(awk -v n="${lab_names[v]}" '$1 == "lab-production:" && $2 == n { print $4, $6 }' \
        "$work/lab.log" | tail -1)
    done
  elif [ "$lab_status" -eq 77 ]; then
    lab_note="hidraw (kernel lab): skipped, the lab cannot run here ($(grep -m1 -i skip "$work/lab.log" || true))"
  else
    cat "$work/lab.log" >&2
    echo "the kernel lab's run failed" >&2
    exit 1
  fi
fi

# --- Table.
echo "1 MiB image in 16-byte records; the blank image has every fourth 4 KiB page all 0xFF."
echo "UDP: $runs runs each, medians; floor = ping-pong of the same exchanges."
[ -n "${SKIP_PTY:-}" ] || echo "pty 115200 8N1 ($((pty_size / 1024)) KiB image, $pty_runs run(s) each); floor = wire time of the bytes both ways."
printf '%-24s %9s %6s %10s | %9s %6s %9s %7s' "variant" "exchanges" "ratio" "bytes" "UDP ms" "ratio" "floor ms" "/floor"
[ -n "${SKIP_PTY:-}" ] || printf ' | %8s %6s %8s %7s' "pty s" "ratio" "wire s" "/wire"
printf '\n'
for v in 0 1 2 3; do
  b=${bases[v]}
  # shellcheck disable=SC2086
  u=$(median ${udp_ns[$v]})
  # shellcheck disable=SC2086
  ub=$(median ${udp_ns[$b]})
  # shellcheck disable=SC2086
  f=$(median ${floor_ns[$v]})
  label="${names[v]}"
  [ "$v" -lt 2 ] || label="$label (blank)"
  awk -v l="$label" -v e="${exchanges[v]}" -v eb="${exchanges[b]}" -v by="${bytes[v]}" -v u="$u" -v ub="$ub" -v f="$f" \
    'BEGIN { printf "%-24s %9d %5.2fx %10d | %9.1f %5.2fx %9.1f %6.2fx", l, e, e / eb, by, u / 1e6, u / ub, f / 1e6, u / f }'
  if [ -z "${SKIP_PTY:-}" ]; then
    # shellcheck disable=SC2086
    p=$(median ${pty_ns[$v]})
    # shellcheck disable=SC2086
    pb=$(median ${pty_ns[$b]})
    awk -v p="$p" -v pb="$pb" -v by="${pty_bytes[$v]}" \
      'BEGIN { w = by * 10 / 115200; printf " | %8.2f %5.2fx %8.2f %6.3fx", p / 1e9, p / pb, w, p / 1e9 / w }'
  fi
  printf '\n'
done

if [ -n "${lab_ms[0]:-}" ]; then
  echo
  echo "hidraw in the kernel lab (dummy_hcd full-speed gadget, TCG guest), one run each:"
  printf '%-24s %9s %6s | %9s %6s %12s\n' "variant" "exchanges" "ratio" "ms" "ratio" "ms/exchange"
  for v in 0 1 2 3; do
    b=${bases[v]}
    label="${names[v]}"
    [ "$v" -lt 2 ] || label="$label (blank)"
    awk -v l="$label" -v e="${lab_ex[$v]}" -v eb="${lab_ex[$b]}" -v t="${lab_ms[$v]}" -v tb="${lab_ms[$b]}" \
      'BEGIN { printf "%-24s %9d %5.2fx | %9d %5.2fx %12.2f\n", l, e, e / eb, t, t / tb, t / e }'
  done
elif [ -n "$lab_note" ]; then
  echo
  echo "$lab_note"
fi
