# A silent board on each real link: `loader version` makes its 30 connecting
# sends 200 ms apart and gives up 5 to 7 s after it started, as over UDP.
# The gaps between sends are measured where the requests arrive (the
# board's log); the host checks those of the FTDI and 8250 boards. The
# limit on a gap leaves 30 ms for the emulator's own delays: the requests
# cross an emulated CPU and, for two of the links, qemu's character devices.
# host-board c0: --silent --verbose
# host-board c1: --silent --verbose
# host-gaps: 30 230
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
    max=${12%.*}
    check "$name: no gap over 230 ms" [ "${max:-999}" -le 230 ]
  fi
}

silent hid "--hid-gadget /dev/hidg0" ""
silent acm "--tty /dev/ttyGS0" "--serial /dev/ttyACM0"
silent udp "--udp 127.0.0.1:0" udp
silent ftdi "" "--serial /dev/ttyUSB0"
silent uart "" "--serial /dev/ttyS1"
finish
