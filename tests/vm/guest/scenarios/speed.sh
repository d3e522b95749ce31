# The 1 MiB run, side by side in one boot, over real hidraw (dummy_hcd's
# full-speed gadget), cdc-acm and UDP on the guest's loopback: time, and
# exchanges per second as the board counted them. Checks only that each run
# verifies; the figures are for bench/lab_speed.sh to report.
. /lab/lib.sh
gadget_up
ip link set lo up

speed() { # NAME BOARD-OPTIONS LINK-OPTIONS
  local name=$1
  start_board /tmp/$name-board $2
  local link=$3
  [ "$link" = udp ] && link="--udp $(cut -d' ' -f2 /tmp/$name-board.out)"
  run_timed /tmp/$name loader $link program /lab/image.hex
  stop_board
  local exchanges
  exchanges=$(sed -n 's/.*requests version=\([0-9]*\) erase=\([0-9]*\) program=\([0-9]*\) verify=\([0-9]*\).*/\1 \2 \3 \4/p' \
    /tmp/$name-board.err | awk '{print $1 + $2 + $3 + $4}')
  echo "lab-speed: $name ms $run_ms exchanges ${exchanges:-0} per-second $(( ${exchanges:-0} * 1000 / (run_ms > 0 ? run_ms : 1) ))"
  check "$name: Verification successfull" grep -qx "Verification successfull" /tmp/$name.err
}

for round in 1 2; do
  speed hid "--hid-gadget /dev/hidg0" ""
  speed acm "--tty /dev/ttyGS0" "--serial /dev/ttyACM0"
  speed udp "--udp 127.0.0.1:0" udp
done
finish
