#!/bin/sh
# Runs a command on a virtual X display of its own, with a window manager on
# it as on a desktop (it gives a new window the keyboard focus). Xvfb picks a
# free display number itself (-displayfd), so tests started in parallel never
# race for the same one, as `xvfb-run -a` can. XVFB_SCREEN sets the screen
# size (default 1280x800x24); a display without openbox still runs the command.
set -u
ready=$(mktemp)
wm_ready=$(mktemp -u)
Xvfb -displayfd 3 -screen 0 "${XVFB_SCREEN:-1280x800x24}" -nolisten tcp 3>"$ready" 2>/dev/null &
server=$!
wm=""
trap '[ -n "$wm" ] && kill "$wm" 2>/dev/null; kill "$server" 2>/dev/null; wait 2>/dev/null; rm -f "$ready" "$wm_ready"' EXIT INT TERM
i=0
while [ ! -s "$ready" ] && [ $i -lt 200 ]; do
  kill -0 "$server" 2>/dev/null || { echo "Xvfb did not start" >&2; exit 1; }
  sleep 0.05
  i=$((i + 1))
done
[ -s "$ready" ] || { echo "Xvfb gave no display" >&2; exit 1; }
DISPLAY=":$(head -n 1 "$ready")"
export DISPLAY
# What the file chooser remembers stays in memory, not in the user's settings.
GSETTINGS_BACKEND=memory
export GSETTINGS_BACKEND

# A window mapped before the window manager runs would not get the focus:
# wait until openbox says it has started.
if command -v openbox >/dev/null 2>&1; then
  openbox --sm-disable --startup "touch $wm_ready" >/dev/null 2>&1 &
  wm=$!
  i=0
  while [ ! -e "$wm_ready" ] && [ $i -lt 200 ] && kill -0 "$wm" 2>/dev/null; do
    sleep 0.05
    i=$((i + 1))
  done
  [ -e "$wm_ready" ] || echo "openbox did not start; running without a window manager" >&2
fi
"$@"
