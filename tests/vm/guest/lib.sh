# Shared by the scenarios: the gadget, waits, timing and checks.
# A scenario prints what it saw; every check prints one line, and `finish`
# ends the scenario with the number of failed checks as its status.

G=/sys/kernel/config/usb_gadget/board
UDC=dummy_udc.0
failures=0

# Milliseconds of wall time (busybox sh keeps EPOCHREALTIME in microseconds).
now_ms() {
  local t=$EPOCHREALTIME
  local us=${t#*.}
  echo $((${t%.*} * 1000 + 10#$us / 1000))
}

check() { # NAME CONDITION... : runs the condition, prints the verdict
  local name=$1
  shift
  if "$@"; then
    echo "CHECK ok   $name"
  else
    echo "CHECK FAIL $name"
    failures=$((failures + 1))
  fi
}

between() { [ "$1" -ge "$2" ] && [ "$1" -le "$3" ]; } # VALUE LOW HIGH

finish() {
  echo "lab: $failures failed check(s)"
  exit $failures
}

# Waits up to $2 ms (default 5000) for path $1 to exist; false if it does not.
wait_for() {
  local deadline=$(($(now_ms) + ${2:-5000}))
  while [ ! -e "$1" ]; do
    [ "$(now_ms)" -lt $deadline ] || return 1
    usleep 10000
  done
}

wait_gone() {
  local deadline=$(($(now_ms) + ${2:-5000}))
  while [ -e "$1" ]; do
    [ "$(now_ms)" -lt $deadline ] || return 1
    usleep 10000
  done
}

# The board as a composite USB device on dummy_hcd: VID 0x04D8, PID 0x003C,
# a HID function (vendor usage page; one 64-byte input and one 64-byte output
# report, no report IDs) and a CDC-ACM function.
gadget_up() {
  mkdir -p $G
  echo 0x04d8 >$G/idVendor
  echo 0x003c >$G/idProduct
  echo 0x0200 >$G/bcdUSB
  mkdir -p $G/strings/0x409
  echo "Lab" >$G/strings/0x409/manufacturer
  echo "Lab Bootloader" >$G/strings/0x409/product
  echo "LAB0001" >$G/strings/0x409/serialnumber
  mkdir -p $G/functions/hid.usb0
  echo 0 >$G/functions/hid.usb0/protocol
  echo 0 >$G/functions/hid.usb0/subclass
  echo 64 >$G/functions/hid.usb0/report_length
  # Usage Page 0xFF00, Usage 1, Collection (Application),
  #   Logical 0..255, Report Size 8, Report Count 64, Usage 1, Input (Data,Var,Abs),
  #   Report Count 64, Usage 1, Output (Data,Var,Abs), End Collection
  printf '\006\000\377\011\001\241\001\025\000\046\377\000\165\010\225\100\011\001\201\002\225\100\011\001\221\002\300' \
    >$G/functions/hid.usb0/report_desc
  mkdir -p $G/functions/acm.usb0
  mkdir -p $G/configs/c.1/strings/0x409
  echo "HID and ACM" >$G/configs/c.1/strings/0x409/configuration
  echo 100 >$G/configs/c.1/MaxPower
  ln -s $G/functions/hid.usb0 $G/configs/c.1/
  ln -s $G/functions/acm.usb0 $G/configs/c.1/
  gadget_bind
}

# Plugs the board in: binds the gadget to the software UDC and waits for the
# host side's nodes.
gadget_bind() {
  echo $UDC >$G/UDC
  wait_for /dev/hidraw0 5000 && wait_for /dev/ttyACM0 5000 && wait_for /dev/hidg0 5000 && wait_for /dev/ttyGS0 5000
}

# The far ends on qemu's side: the USB serial adapter (ftdi_sio) on the
# emulated xHCI controller and the second 16550.
wait_ports() {
  wait_for /dev/ttyUSB0 10000 && wait_for /dev/ttyS1 1000
}

# Unplugs it: an empty UDC name unbinds the gadget.
gadget_unbind() {
  echo "" >$G/UDC
}

# Starts a board-sim in the background; its pid in $board_pid, its first
# line (the banner) awaited. Options are passed as they are.
start_board() {
  local log=$1
  shift
  start_program "$log" board-sim "$@"
}

# The same for any program that prints a first line once it listens.
start_program() {
  local log=$1
  shift
  rm -f "$log.out" "$log.err"
  "$@" >"$log.out" 2>"$log.err" &
  board_pid=$!
  local i=0
  while [ ! -s "$log.out" ] && [ $i -lt 300 ]; do
    usleep 10000
    i=$((i + 1))
  done
  kill -0 $board_pid 2>/dev/null
}

stop_board() {
  kill -TERM "$board_pid" 2>/dev/null
  wait "$board_pid" 2>/dev/null
}

# Runs a command, keeping its output in $1.out/$1.err, its exit status in
# $run_status and its wall time in $run_ms.
run_timed() {
  local log=$1
  shift
  local start
  start=$(now_ms)
  "$@" >"$log.out" 2>"$log.err"
  run_status=$?
  run_ms=$(($(now_ms) - start))
}

show() { # LOG : prints a command's output, indented
  sed 's/^/    /' "$1.out" "$1.err" 2>/dev/null
}
