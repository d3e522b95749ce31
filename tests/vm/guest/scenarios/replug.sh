# A run that is unplugged in the middle (the gadget unbound, then bound
# again), and the same run repeated: the repeat must succeed and leave the
# flash equal to the image. The boards keep running across the replug, as a
# real board's firmware would.
. /lab/lib.sh
gadget_up
echo hid >>/results/expect-oracle
echo acm >>/results/expect-oracle

replug_during() { # NAME BOARD-OPTIONS LOADER-LINK-OPTIONS
  local name=$1 board_opts=$2 link_opts=$3
  start_board /tmp/$name-board $board_opts --dump /results/$name.dump
  loader $link_opts program /lab/image.hex >/tmp/$name-1.out 2>/tmp/$name-1.err &
  local pid=$!
  sleep 2
  gadget_unbind
  wait_gone /dev/hidraw0 3000
  sleep 0.5
  gadget_bind
  check "$name: gadget back" [ -e /dev/hidraw0 ]
  timeout 60 sh -c "while kill -0 $pid 2>/dev/null; do usleep 20000; done"
  wait $pid
  local first=$?
  echo "lab: $name interrupted run: exit $first"
  show /tmp/$name-1 | grep -v '^    Program'
  check "$name: interrupted run failed cleanly (3 or 5)" [ $first = 3 -o $first = 5 ]
  # A port still open when its device went away keeps its name until it is
  # closed, so the device that came back may have the next one.
  [ $name = acm ] && link_opts="--serial $(ls /dev/ttyACM* | tail -1)"
  echo "lab: $name repeated run with '$link_opts'"
  run_timed /tmp/$name-2 loader $link_opts program /lab/image.hex
  show /tmp/$name-2
  echo "lab: $name repeated run: exit $run_status in $run_ms ms"
  check "$name: repeated run exits 0" [ $run_status = 0 ]
  check "$name: Verification successfull" grep -qx "Verification successfull" /tmp/$name-2.err
  stop_board
  sed 's/^/    board: /' /tmp/$name-board.err
}

replug_during hid "--hid-gadget /dev/hidg0" ""
replug_during acm "--tty /dev/ttyGS0" "--serial /dev/ttyACM0"
finish
