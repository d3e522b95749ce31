#!/bin/sh
# Runs a command on a virtual X display of its own. Xvfb picks a free
# display number itself (-displayfd), so tests started in parallel never
# race for the same one, as `xvfb-run -a` can.
set -u
ready=$(mktemp)
Xvfb -displayfd 3 -screen 0 "${XVFB_SCREEN:-1280x800x24}" -nolisten tcp 3>"$ready" 2>/dev/null &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; rm -f "$ready"' EXIT INT TERM
i=0
while [ ! -s "$ready" ] && [ $i -lt 200 ]; do
  kill -0 "$server" 2>/dev/null || { echo "Xvfb did not start" >&2; exit 1; }
  sleep 0.05
  i=$((i + 1))
done
[ -s "$ready" ] || { echo "Xvfb gave no display" >&2; exit 1; }
DISPLAY=":$(head -n 1 "$ready")" "$@"
