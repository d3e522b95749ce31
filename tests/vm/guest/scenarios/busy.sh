# A busy board: the firmware stopped servicing its endpoints, nothing reads
# the gadget. On hidraw each write then blocks in the kernel for 5 s; on
# ttyACM the 17th write blocks without limit and a close with unsent bytes
# waits 30 s. The loader must keep its schedule: give up within about 12 s,
# and stop within about 1 s on Ctrl-C or the dialog's Disconnect.
. /lab/lib.sh
gadget_up

gives_up() { # NAME LINK-OPTIONS
  run_timed /tmp/$1 timeout -s KILL 200 loader $2 version
  show /tmp/$1
  echo "lab: $1: exit $run_status after $run_ms ms"
  check "$1: No Response (exit 5)" [ $run_status = 5 ]
  check "$1: gave up within 12 s" [ $run_ms -le 12000 ]
}

ctrl_c() { # NAME LINK-OPTIONS
  lab_watch_check run loader $2 version >/tmp/$1.out 2>/tmp/$1.err &
  local pid=$!
  sleep 3
  local start
  start=$(now_ms)
  kill -INT $pid
  timeout 60 sh -c "while kill -0 $pid 2>/dev/null; do usleep 5000; done"
  wait $pid
  local status=$? ms=$(($(now_ms) - start))
  echo "lab: $1: exit $status ${ms} ms after SIGINT"
  check "$1: ended by the signal" [ $status = 130 ]
  check "$1: ended within 1000 ms of Ctrl-C" [ $ms -le 1000 ]
}

disconnect() { # NAME LINK
  run_timed /tmp/$1 lab_watch_check disconnect $2 3000
  show /tmp/$1
  check "$1: Disconnect within 1000 ms" [ $run_status = 0 ]
}

gives_up hid ""
# The last run's writer process may still be in its 5 s write: while one is,
# the kernel holds a lock of all hidraw nodes, and every open of one waits.
sleep 6
ctrl_c hid-ctrl-c ""
disconnect hid-disconnect usb
gives_up acm "--serial /dev/ttyACM0"
ctrl_c acm-ctrl-c "--serial /dev/ttyACM0"
disconnect acm-disconnect /dev/ttyACM0
finish
