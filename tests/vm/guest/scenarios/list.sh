# `loader list` shows the gadget as 04D8:003C with its hidraw node, and the
# CDC-ACM, FTDI and 8250 ports. QEMU attaches its USB serial adapter only
# once something has opened the far end of its pty: a host board does.
# host-board c0:
# host-board c1:
. /lab/lib.sh
gadget_up
wait_ports
run_timed /tmp/list loader list
show /tmp/list
check "list exits 0" [ $run_status = 0 ]
# '*' marks the device the link settings name (here the default USB IDs).
check "hid 04D8:003C on /dev/hidraw0, marked" grep -q '^\* hid /dev/hidraw0 04D8:003C ' /tmp/list.out
for port in /dev/ttyACM0 /dev/ttyUSB0 /dev/ttyS1; do
  check "serial $port listed" grep -qE "^  serial $port( |\$)" /tmp/list.out
done
# The console and the 8250's placeholder ports are not boards' ports: ttyS0
# is real (the console), ttyS2 and ttyS3 have no UART behind them.
check "no placeholder ttyS2" sh -c '! grep -q "ttyS2" /tmp/list.out'
finish
