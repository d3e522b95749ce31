# Not a test (ctest leaves the bench- scenarios out): bench/lab_floor.sh runs
# it. The 1 MiB `loader program` run against the floor of exactly its
# exchanges on the same link: floor_host and floor_board replay the run's
# request and reply frames (recorded once with --trace) with plain blocking
# calls. Over hidraw and cdc-acm on dummy_hcd's gadget and over UDP on the
# guest's loopback; five rounds, the loader and the floor alternated (each
# round swaps which goes first). Every loader run must still verify, every
# floor replay must see the recorded bytes.
. /lab/lib.sh
gadget_up
ip link set lo up
rounds=5

# The frames: one traced run over UDP (the requests and replies do not
# depend on the link).
start_board /tmp/record-board --udp 127.0.0.1:0
loader --udp "$(cut -d' ' -f2 /tmp/record-board.out)" --trace /tmp/run.trace program /lab/image.hex \
  >/tmp/record.out 2>/tmp/record.err
stop_board
floor_host convert /tmp/run.trace /tmp/frames.bin
check "frames recorded" [ -s /tmp/frames.bin ]

loader_run() { # LINK ROUND BOARD-OPTIONS LINK-OPTIONS
  start_board /tmp/$1-board $3
  local link=$4
  [ "$link" = udp ] && link="--udp $(cut -d' ' -f2 /tmp/$1-board.out)"
  run_timed /tmp/$1-loader loader $link program /lab/image.hex
  stop_board
  local exchanges
  exchanges=$(sed -n 's/.*requests version=\([0-9]*\) erase=\([0-9]*\) program=\([0-9]*\) verify=\([0-9]*\).*/\1 \2 \3 \4/p' \
    /tmp/$1-board.err | awk '{print $1 + $2 + $3 + $4}')
  echo "lab-floor: $1 loader $2 ms $run_ms exchanges ${exchanges:-0}"
  check "$1 round $2: Verification successfull" grep -qx "Verification successfull" /tmp/$1-loader.err
}

floor_run() { # LINK ROUND BOARD-ARGS HOST-LINK HOST-TARGET
  start_program /tmp/$1-floor-board floor_board $3 /tmp/frames.bin
  local target=$5
  [ "$target" = udp ] && target=$(cut -d' ' -f2 /tmp/$1-floor-board.out)
  run_timed /tmp/$1-floor floor_host $4 "$target" /tmp/frames.bin
  local host_status=$run_status
  wait "$board_pid"
  local board_status=$?
  local exchanges
  exchanges=$(sed -n 's/^floor: exchanges \([0-9]*\) .*/\1/p' /tmp/$1-floor.out)
  echo "lab-floor: $1 floor $2 ms $run_ms exchanges ${exchanges:-0}"
  check "$1 round $2: floor replayed every exchange" floor_ok /tmp/$1-floor $host_status $board_status
}

floor_ok() { # LOG HOST-STATUS BOARD-STATUS
  [ "$2" = 0 ] && [ "$3" = 0 ] && grep -q 'mismatches 0$' "$1.out" && grep -q 'mismatches 0$' "$1-board.err"
}

pair() { # LINK ROUND: the loader and the floor, in the round's order
  case $1 in
    hid) set -- hid $2 "--hid-gadget /dev/hidg0" "" "hidg /dev/hidg0" hid /dev/hidraw0 ;;
    acm) set -- acm $2 "--tty /dev/ttyGS0" "--serial /dev/ttyACM0" "tty /dev/ttyGS0" serial /dev/ttyACM0 ;;
    udp) set -- udp $2 "--udp 127.0.0.1:0" udp "udp" udp udp ;;
  esac
  if [ $(($2 % 2)) = 1 ]; then
    loader_run "$1" "$2" "$3" "$4"
    floor_run "$1" "$2" "$5" "$6" "$7"
  else
    floor_run "$1" "$2" "$5" "$6" "$7"
    loader_run "$1" "$2" "$3" "$4"
  fi
}

round=1
while [ $round -le $rounds ]; do
  for link in hid acm udp; do pair $link $round; done
  round=$((round + 1))
done
finish
