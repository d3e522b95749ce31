#!/usr/bin/env bash
# End-to-end figures of `loader program` against board-sim (no modelled flash
# delay), each beside its floor, measured side by side in one run:
#   - UDP loopback, 1 MiB image (16-byte records from 0x9D000000): the whole
#     loader run against a bare ping-pong between two processes with the same
#     request and reply sizes and the same number of exchanges
#     (loader_bench_pingpong, sizes taken from a traced run of the board);
#     the host's cost per exchange, as the board sees it, against the same
#     view of the ping-pong;
#   - a pseudo-terminal paced at 115200 baud 8N1 (PTY_SIZE of data, 64 KiB by
#     default, as 1 MiB would take minutes) against the wire time of the bytes
#     moved in both directions;
#   - peak resident memory of `loader program` (1 MiB image);
#   - CPU of an engine waiting on a board that never answers.
#
#   bench/e2e.sh [BUILD_DIR]      (default ${BUILD:-build}; needs loader, board-sim,
#                                  loader_bench_pingpong built there)
#   RUNS=N (default 7) repetitions of the UDP pair, PTY_RUNS=N (default 3),
#   PTY_SIZE=BYTES (default 0x10000), SKIP_PTY=1, SKIP_IDLE=1.
#
# Every socket is on 127.0.0.1. Exits non-zero only when something fails to
# run, not when a figure misses its target.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-${BUILD:-build}}
loader=$build/cli/loader
sim=$build/sim/board-sim
pingpong=$build/bench/loader_bench_pingpong
runs=${RUNS:-7}
pty_runs=${PTY_RUNS:-3}
pty_size=${PTY_SIZE:-0x10000}
for binary in "$loader" "$sim" "$pingpong"; do
  [ -x "$binary" ] || { echo "missing $binary (build loader board-sim loader_bench_pingpong in $build)" >&2; exit 2; }
done
for tool in python3 strace /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$tool not found" >&2; exit 2; }
done

# shellcheck source=bench/servers.sh
. "$here/servers.sh"

# A tracer in front of a server: the tracee is the process that $! names,
# since strace runs it as its child; trace only the calls that move frames.
# -T gives each call's duration, so a blocking receive's end is known.
trace_cmd() {  # OUT_FILE CALLS PROGRAM ARGS...
  local out=$1 calls=$2
  shift 2
  echo strace -f --seccomp-bpf -qq -ttt -T -s 0 -e signal=none -e "trace=$calls" -o "$out" "$@"
}

hex=$work/image_1mib.hex
python3 "$here/make_hex.py" "$hex" --size 0x100000 --base 0x9D000000 --record 16
records=$(grep -c '^:' "$hex")
# A quarter of the image: the run time's growth from it to the full image,
# per exchange, is the loader's marginal cost of one exchange, free of the
# fixed costs (start, file load, phase changes, exit) and of any tracer.
small_hex=$work/image_256kib.hex
python3 "$here/make_hex.py" "$small_hex" --size 0x40000 --base 0x9D000000 --record 16
small_records=$(grep -c '^:' "$small_hex")
small_exchanges=$(((small_records + 10) / 11 + 3))

# --- 1. The real frame sizes: one traced run of the board over UDP.
# shellcheck disable=SC2046  # the traced command line is split on purpose
start_server $(trace_cmd "$work/sizes.trace" recvfrom,sendto "$sim" --udp 127.0.0.1:0)
"$loader" --udp "127.0.0.1:$(port_of "$banner")" program "$hex" >"$work/trace_run.log" 2>&1
stop_traced
# Each request the board reads is answered by one reply: pair them in order.
awk '$3 ~ /^recvfrom\(/ && $(NF-1) > 0 { request = $(NF-1) }
     $3 ~ /^sendto\(/ && request { print request, $(NF-1); request = 0 }' "$work/sizes.trace" >"$work/sizes"
exchanges=$(wc -l <"$work/sizes")
expected=$(((records + 10) / 11 + 3))
echo "image: 1 MiB, $records HEX records; exchanges traced $exchanges" \
  "(computed: ceil($records/11) program + erase + verify + version = $expected)"
[ "$exchanges" -gt 0 ] || { echo "no exchanges traced" >&2; exit 1; }

# --- 2. UDP: whole loader run against the whole ping-pong, alternating.
loader_ns=()
small_ns=()
floor_ns=()
floor_loop_ns=()
for _ in $(seq "$runs"); do
  start_server "$sim" --udp 127.0.0.1:0
  t0=$(now_ns)
  "$loader" --udp "127.0.0.1:$(port_of "$banner")" program "$hex" >"$work/run.log" 2>&1
  t1=$(now_ns)
  stop_server
  grep -q 'Verification successfull' "$work/run.log" || { echo "loader run failed" >&2; cat "$work/run.log" >&2; exit 1; }
  loader_ns+=($((t1 - t0)))
  board_stats=$(tail -n 1 "$server_err")
  start_server "$sim" --udp 127.0.0.1:0
  t0=$(now_ns)
  "$loader" --udp "127.0.0.1:$(port_of "$banner")" program "$small_hex" >"$work/run.log" 2>&1
  t1=$(now_ns)
  stop_server
  grep -q 'Verification successfull' "$work/run.log" || { echo "loader run failed" >&2; cat "$work/run.log" >&2; exit 1; }
  small_ns+=($((t1 - t0)))
  t0=$(now_ns)
  "$pingpong" "$work/sizes" >"$work/pingpong.out"
  t1=$(now_ns)
  floor_ns+=($((t1 - t0)))
  floor_loop_ns+=("$(awk '{ print $8 }' "$work/pingpong.out")")
done

# --- 3. Phase changes: in the traced run above, the board's turnaround
# (its reply sent -> the next request received) where the front end arms the
# next request: version -> erase, erase -> first program chunk, last program
# chunk -> verify; beside the median of all the others (strace inflates
# those, not the milliseconds).
awk '$NF ~ /^<[0-9.]+>$/ { d = $NF; gsub(/[<>]/, "", d); end = $2 + d }
    $3 ~ /^sendto\(/ { sent = end; next }
    $3 ~ /^recvfrom\(/ && $(NF-1) > 0 && sent { printf "%.3f\n", (end - sent) * 1e3 }
    { sent = 0 }' "$work/sizes.trace" >"$work/turnarounds"
turns=$(wc -l <"$work/turnarounds")
phase_list=$(sed -n "1p;2p;${turns}p" "$work/turnarounds" | paste -sd, -)
other_med=$(sed "1,2d;${turns}d" "$work/turnarounds" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')

# --- 4. Peak memory of `loader program`, 1 MiB image.
start_server "$sim" --udp 127.0.0.1:0
/usr/bin/time -f '%M' -o "$work/rss" "$loader" --udp "127.0.0.1:$(port_of "$banner")" program "$hex" >/dev/null 2>&1
stop_server
rss_kib=$(tail -n 1 "$work/rss")

# --- 5. CPU of a connected engine whose board never answers: `version`
# resends for its whole budget, then gives up (exit status 5).
idle_line="skipped"
if [ -z "${SKIP_IDLE:-}" ]; then
  start_server "$sim" --udp 127.0.0.1:0 --silent
  # CPU time from wait4 (nanosecond-based accounting, microsecond units),
  # finer than the 10 ms that /usr/bin/time prints.
  read -r rc idle_wall idle_cpu < <(python3 - "$loader" --udp "127.0.0.1:$(port_of "$banner")" version <<'PY'
import os, subprocess, sys, time
t0 = time.monotonic()
child = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
_, status, usage = os.wait4(child.pid, 0)
print(os.waitstatus_to_exitcode(status), time.monotonic() - t0, usage.ru_utime + usage.ru_stime)
PY
  )
  stop_server
  [ "$rc" = 5 ] || { echo "loader version against a silent board: exit $rc, expected 5" >&2; exit 1; }
  idle_line=$(awk -v w="$idle_wall" -v c="$idle_cpu" 'BEGIN {
    printf "%.2f s wall, %.1f ms CPU (user + sys) = %.2f %% of a core", w, c * 1e3, c * 100 / w }')
fi

# --- 6. Pseudo-terminal at 115200 baud against the wire time of its bytes.
if [ -z "${SKIP_PTY:-}" ]; then
  pty_hex=$work/image_pty.hex
  python3 "$here/make_hex.py" "$pty_hex" --size "$pty_size" --base 0x9D000000 --record 16
  # The bytes moved: a traced, unpaced run; the board reads requests from and
  # writes replies to the pty master, the only descriptor it reads and writes
  # many times.
  # shellcheck disable=SC2046
  start_server $(trace_cmd "$work/pty.trace" read,write "$sim" --pty)
  "$loader" --serial "${banner#pty }" --baud 115200 program "$pty_hex" >/dev/null 2>&1
  stop_traced
  read -r pty_in pty_out < <(awk '$3 ~ /^(read|write)\(/ && $(NF-1) > 0 {
        split($3, a, /[(,]/); fd = a[2]; n[fd] += 1; b[fd, a[1]] += $(NF-1) }
      END { for (f in n) if (n[f] > best) { best = n[f]; m = f }; print b[m, "read"] + 0, b[m, "write"] + 0 }' \
    "$work/pty.trace")
  wire_ns=$(((pty_in + pty_out) * 10 * 1000000000 / 115200))
  pty_ns=()
  for _ in $(seq "$pty_runs"); do
    start_server "$sim" --pty --baud 115200
    t0=$(now_ns)
    "$loader" --serial "${banner#pty }" --baud 115200 program "$pty_hex" >"$work/pty_run.log" 2>&1
    t1=$(now_ns)
    stop_server
    grep -q 'Verification successfull' "$work/pty_run.log" || { echo "pty run failed" >&2; exit 1; }
    pty_ns+=($((t1 - t0)))
  done
fi

# --- Table.
run_med=$(median "${loader_ns[@]}")
floor_med=$(median "${floor_ns[@]}")
loop_med=$(median "${floor_loop_ns[@]}")
echo "board: $board_stats"
echo "UDP loopback, 1 MiB image, $runs runs each, median (min..max) in ms:"
printf '  %-34s %s\n' "loader program (whole process)" \
  "$(printf '%s\n' "${loader_ns[@]}" | sort -n | awk -v m="$run_med" '{ v[NR] = $1 } END {
       printf "%.1f (%.1f..%.1f)", m / 1e6, v[1] / 1e6, v[NR] / 1e6 }')"
printf '  %-34s %s\n' "ping-pong floor (whole process)" \
  "$(printf '%s\n' "${floor_ns[@]}" | sort -n | awk -v m="$floor_med" '{ v[NR] = $1 } END {
       printf "%.1f (%.1f..%.1f)   exchanges alone %.1f", m / 1e6, v[1] / 1e6, v[NR] / 1e6, '"$loop_med"' / 1e6 }')"
awk -v r="$run_med" -v f="$floor_med" -v n="$exchanges" 'BEGIN {
  printf "  ratio run / floor = %.2fx (target <= 1.25x); (run - floor) / exchanges = %.1f us\n", r / f, (r - f) / n / 1e3 }'
small_med=$(median "${small_ns[@]}")
awk -v r="$run_med" -v s="$small_med" -v n="$exchanges" -v sn="$small_exchanges" -v l="$loop_med" \
  -v pl="$phase_list" -v om="$other_med" 'BEGIN {
  slope = (r - s) / (n - sn); floor = l / n
  printf "  per exchange (1 MiB vs 256 KiB run, %d vs %d exchanges): loader %.1f us, ping-pong %.1f us\n", n, sn, slope / 1e3, floor / 1e3
  printf "    host overhead per exchange = %.1f us (target < 100 us); fixed part of the run = %.1f ms\n", (slope - floor) / 1e3, (r - slope * n) / 1e6
  printf "    board turnaround at the 3 phase changes: %s ms (other exchanges: median %.3f ms; strace-traced run)\n", pl, om }'
echo "peak RSS of loader program (1 MiB): $((rss_kib / 1024)).$(((rss_kib % 1024) * 10 / 1024)) MiB ($rss_kib KiB; target < 16 MiB)"
echo "idle engine (loader version, silent board): $idle_line (target well under 1 %)"
if [ -z "${SKIP_PTY:-}" ]; then
  pty_med=$(median "${pty_ns[@]}")
  awk -v r="$pty_med" -v w="$wire_ns" -v i="$pty_in" -v o="$pty_out" -v n="$pty_runs" -v s="$pty_size" 'BEGIN {
    printf "pty 115200 8N1, %d KiB image, %d runs: bytes to board %d, from board %d; wire time %.3f s;\n", s / 1024, n, i, o, w / 1e9
    printf "  loader program median %.3f s; ratio = %.3fx (target <= 1.05x)\n", r / 1e9, r / w }'
fi
