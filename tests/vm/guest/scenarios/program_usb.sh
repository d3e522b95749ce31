# A full `loader program` of a 1 MiB image over the gadget's two functions:
# the kernel's hidraw (usbhid) and cdc-acm, with board-sim on /dev/hidg0 and
# /dev/ttyGS0. The dumps go back to the host, which compares them with the
# image srec_cat made from the same HEX file.
. /lab/lib.sh
gadget_up
echo hid >>/results/expect-oracle
echo acm >>/results/expect-oracle

program_over() { # NAME BOARD-OPTIONS LOADER-LINK-OPTIONS
  local name=$1 board_opts=$2 link_opts=$3
  start_board /tmp/$name-board $board_opts --dump /results/$name.dump
  run_timed /tmp/$name loader $link_opts program /lab/image.hex
  stop_board
  show /tmp/$name
  sed 's/^/    board: /' /tmp/$name-board.err
  echo "lab: $name program ${run_ms} ms"
  check "$name: exit 0" [ $run_status = 0 ]
  check "$name: Verification successfull" grep -qx "Verification successfull" /tmp/$name.err
}

program_over hid "--hid-gadget /dev/hidg0" ""
program_over acm "--tty /dev/ttyGS0" "--serial /dev/ttyACM0"
finish
