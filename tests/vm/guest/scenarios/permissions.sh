# The nodes are root's alone (crw-------): a user's open of /dev/hidraw0
# fails, and the message names the node, the reason and the fix. With the
# access the udev rule gives the user at the seat (its uaccess ACL; here
# the node is handed to the user), the same user programs the board.
. /lab/lib.sh
gadget_up
as_user() { su tech -s /bin/sh -c "$*"; }
ls -l /dev/hidraw0
run_timed /tmp/denied as_user loader version
show /tmp/denied
check "denied: exit 3" [ $run_status = 3 ]
check "denied: names the node and the reason" grep -q "/dev/hidraw0: Permission denied" /tmp/denied.err
check "denied: names the rule" grep -q "70-loader-hid.rules" /tmp/denied.err
check "denied: says how to reload" grep -q "udevadm control --reload" /tmp/denied.err

start_board /tmp/board --hid-gadget /dev/hidg0
chown 1000 /dev/hidraw0
run_timed /tmp/allowed as_user loader program /lab/small.hex
stop_board
show /tmp/allowed
check "allowed: exit 0" [ $run_status = 0 ]
check "allowed: Verification successfull" grep -qx "Verification successfull" /tmp/allowed.err
finish
