# Not a test (ctest leaves the bench- scenarios out): the hidraw leg of
# bench/production.sh. The 1 MiB image over real hidraw on dummy_hcd's
# full-speed gadget in its default form and with --record-size 40, and the
# image with blank pages in its default form and with --skip-blank; time and
# exchanges as the board counted them. Each run must still verify.
. /lab/lib.sh
gadget_up

variant() { # NAME IMAGE LOADER-OPTIONS
  start_board /tmp/$1-board --hid-gadget /dev/hidg0
  run_timed /tmp/$1 loader program $2 $3
  stop_board
  local exchanges
  exchanges=$(sed -n 's/.*requests version=\([0-9]*\) erase=\([0-9]*\) program=\([0-9]*\) verify=\([0-9]*\).*/\1 \2 \3 \4/p' \
    /tmp/$1-board.err | awk '{print $1 + $2 + $3 + $4}')
  echo "lab-production: $1 ms $run_ms exchanges ${exchanges:-0}"
  check "$1: Verification successfull" grep -qx "Verification successfull" /tmp/$1.err
}

variant default /lab/image.hex ""
variant record-size-40 /lab/image.hex "--record-size 40"
variant blank /lab/blank.hex ""
variant skip-blank /lab/blank.hex "--skip-blank"
finish
