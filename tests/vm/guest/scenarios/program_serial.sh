# A full `loader program` of a 1 MiB image over the kernel's ftdi_sio (QEMU's
# USB serial adapter) and 8250 (the second 16550). Their boards run on the
# host, on the ptys qemu made for them; the host compares their dumps.
# host-board c0: --verbose
# host-board c1: --verbose
. /lab/lib.sh
wait_ports
echo host-c0 >>/results/expect-oracle
echo host-c1 >>/results/expect-oracle
for port in ttyUSB0 ttyS1; do
  run_timed /tmp/$port loader --serial /dev/$port program /lab/image.hex
  sed 's/^/    /' /tmp/$port.out
  grep -v '^program: ' /tmp/$port.err | sed 's/^/    /'
  echo "lab: $port program ${run_ms} ms"
  check "$port: exit 0" [ $run_status = 0 ]
  check "$port: Verification successfull" grep -qx "Verification successfull" /tmp/$port.err
done
finish
