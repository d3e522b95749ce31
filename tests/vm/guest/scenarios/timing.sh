# A silent board on each real link: `loader version` makes its 30 connecting
# sends 200 ms apart and gives up 5 to 7 s after it started, as over UDP.
# The gaps between sends are measured where the requests arrive (the
# board's log; the host prints those of the FTDI and 8250 boards, whose
# schedule is checked here by the total time). The mean
# must stay within 10 ms of 200 (a read wait that delays every resend shows
# there: the old 100 ms HID wait gave 250); single gaps jitter by tens of ms
# under the emulator and are only printed.
# host-board c0: --silent --verbose
# host-board c1: --silent --verbose
. /lab/lib.sh
gadget_up
wait_ports
ip link set lo up

silent() { # NAME BOARD-OPTIONS LINK-OPTIONS
  local name=$1
  if [ -n "$2" ]; then start_board /tmp/$name-board $2 --silent --verbose; fi
  local link=$3
  [ "$link" = udp ] && link="--udp $(cut -d' ' -f2 /tmp/$name-board.out)"
  run_timed /tmp/$name timeout -s KILL 60 loader $link version
  [ -n "$2" ] && stop_board
  echo "lab: $name: exit $run_status after $run_ms ms"
  check "$name: No Response (exit 5)" [ $run_status = 5 ]
  check "$name: gave up 5 to 7 s after the start" between $run_ms 5000 7000
  if [ -n "$2" ]; then
    gaps=$(awk -v code=1 -f /lab/gaps.awk /tmp/$name-board.err)
    echo "lab: $name gaps: $gaps"
    set -- $gaps
    check "$name: 30 sends" [ "$2" = 30 ]
    mean=${14%.*}
    check "$name: mean gap at most 210 ms" [ "${mean:-999}" -le 210 ]
  fi
}

silent hid "--hid-gadget /dev/hidg0" ""
silent acm "--tty /dev/ttyGS0" "--serial /dev/ttyACM0"
silent udp "--udp 127.0.0.1:0" udp
silent ftdi "" "--serial /dev/ttyUSB0"
silent uart "" "--serial /dev/ttyS1"
finish
