# The HID board removed (its gadget unbound) during programming: the command
# line reports the device gone, exit 3, within a second; the device watch of
# the dialog fires on the real devtmpfs and the dialog's Disconnect runs
# (lab_watch_check drives the engine as the dialog does). A cdc-acm port
# removed during programming surfaces as "No Response" (exit 5), no hang.
. /lab/lib.sh
gadget_up
start_board /tmp/board --hid-gadget /dev/hidg0 --verbose
start_board /tmp/acm-board --tty /dev/ttyGS0
acm_board=$board_pid

# Unplugs once $2 has shown up in $1 (the run has reached programming);
# sets $unplug_ms.
unplug_when() {
  local deadline=$(($(now_ms) + 20000))
  until grep -q "$2" "$1" 2>/dev/null; do
    [ "$(now_ms)" -lt $deadline ] || break
    usleep 10000
  done
  usleep 300000
  unplug_ms=$(now_ms)
  gadget_unbind
}

loader program /lab/image.hex >/tmp/cli.out 2>/tmp/cli.err &
pid=$!
unplug_when /tmp/cli.err "Flash Erased"
wait $pid
status=$?
gone_ms=$(($(now_ms) - unplug_ms))
show /tmp/cli | grep -v '^    Program'
echo "lab: cli: exit $status, ${gone_ms} ms after the unplug"
check "cli: exit 3" [ $status = 3 ]
check "cli: Device disconnected" grep -q "Device disconnected" /tmp/cli.out /tmp/cli.err
check "cli: within 1000 ms" [ $gone_ms -le 1000 ]

gadget_bind
lab_watch_check removal /lab/image.hex >/tmp/watch.out 2>/tmp/watch.err &
pid=$!
unplug_when /tmp/watch.out "lab-watch: programming"
wait $pid
status=$?
show /tmp/watch
check "dialog: removal notice, own device, Disconnect within 1 s" [ $status = 0 ]

gadget_bind
loader --serial /dev/ttyACM0 program /lab/image.hex >/tmp/acm.out 2>/tmp/acm.err &
pid=$!
unplug_when /tmp/acm.err "Flash Erased"
timeout 30 sh -c "while kill -0 $pid 2>/dev/null; do usleep 20000; done"
wait $pid
status=$?
gone_ms=$(($(now_ms) - unplug_ms))
show /tmp/acm | grep -v '^    Program'
echo "lab: acm: exit $status, ${gone_ms} ms after the unplug"
check "acm: No Response (exit 5)" [ $status = 5 ]
check "acm: gave up within 5 s" [ $gone_ms -le 5000 ]
kill -TERM $acm_board
stop_board
sed 's/^/    hid board: /' /tmp/board.err
sed 's/^/    acm board: /' /tmp/acm-board.err
finish
