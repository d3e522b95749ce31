# Shared by the benchmark scripts (sourced, not run): a scratch folder and
# the servers started in the background, all removed on the way out, and
# the small figures every script takes.
#   work          the scratch folder
#   start_server PROGRAM ARGS...   starts it, waits for its first line; sets
#                 $banner, $server_pid, $server_err, and under strace $tracee_pid
#   stop_server   SIGTERM to the server started last; its exit status
#   stop_traced   the same for a server under strace: the program itself,
#                 then strace ends with it
#   now_ns, port_of HOST:PORT, median N...

# The loader reads its settings variables (LOADER_USB and the rest) and its
# config file as defaults; none of the caller's may change what is measured.
unset LOADER_USB LOADER_SERIAL LOADER_BAUD LOADER_UDP LOADER_DEVICE LOADER_SERIAL_NUMBER
export XDG_CONFIG_HOME=/nonexistent/loader-bench

work=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

now_ns() { date +%s%N; }
port_of() { echo "${1##*:}"; }
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

serial_no=0
start_server() {
  serial_no=$((serial_no + 1))
  local out=$work/banner.$serial_no err=$work/stderr.$serial_no
  "$@" >"$out" 2>"$err" &
  server_pid=$!
  pids+=("$server_pid")
  local waited=0
  until [ -s "$out" ]; do
    sleep 0.01
    waited=$((waited + 1))
    if [ "$waited" -gt 500 ] || ! kill -0 "$server_pid" 2>/dev/null; then
      echo "server did not start: $*" >&2
      cat "$err" >&2
      exit 1
    fi
  done
  banner=$(head -n 1 "$out")
  server_err=$err
  # Under strace the program is strace's child: remember it to stop it.
  tracee_pid=$(pgrep -P "$server_pid" || true)
  [ -z "$tracee_pid" ] || pids+=("$tracee_pid")
}

# SIGTERM (board-sim prints its statistics) and the wait.
stop_server() {
  kill "$server_pid" 2>/dev/null || true
  local rc=0
  wait "$server_pid" || rc=$?
  return "$rc"
}

stop_traced() {
  kill "${tracee_pid:-$server_pid}" 2>/dev/null || true
  wait "$server_pid" || true
  tracee_pid=""
}
