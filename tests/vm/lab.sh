#!/usr/bin/env bash
# The kernel lab: boots the Debian kernel in qemu (no network) with a busybox
# initramfs that holds this build's executables, and runs one scenario in it
# against the kernel's own USB HID, CDC-ACM, FTDI and 8250 drivers.
#
#   tests/vm/lab.sh [--build DIR] [--kvm] prepare      fetch the kernel, build the initramfs
#   tests/vm/lab.sh [--build DIR] [--kvm] SCENARIO      boot and run tests/vm/guest/SCENARIO.sh
#   tests/vm/lab.sh list-scenarios
#
# The guest's console comes back on stdout, line by line; files the guest
# saves (flash dumps) come back on a second disk that holds a tar stream.
# Boards for the QEMU USB serial adapter (ftdi_sio) and the second 16550 run
# here on the host, as `board-sim --tty` on the ptys qemu creates for them.
#
# Exit status: 0 the scenario passed, 1 it failed, 77 the lab cannot run here
# (no qemu, no kernel package, qemu refused to start): the reason is printed.
#
# Environment: LOADER_VM_CACHE (default ~/.cache/loader-vm) keeps the kernel
# package and its unpacked tree; LOADER_VM_TIMEOUT (seconds, default 300)
# bounds one boot; LOADER_VM_CPUS (default 2) sets the guest's CPUs; LOADER_VM_KVM=1 is --kvm (TCG otherwise: on some hosts
# /dev/kvm exists but a KVM guest hangs in the decompressor).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build=${LOADER_BUILD_DIR:-$source_dir/build}
accel=tcg
[ "${LOADER_VM_KVM:-0}" = 1 ] && accel=kvm
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --kvm) accel=kvm; shift ;;
    -h | --help) sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) break ;;
  esac
done
[ $# -eq 1 ] || { echo "usage: $0 [--build DIR] [--kvm] prepare|list-scenarios|SCENARIO" >&2; exit 2; }
action=$1
build=$(cd "$build" && pwd)
cache=${LOADER_VM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/loader-vm}
lab=$build/tests/vm/lab          # initramfs and per-scenario results
boot_limit=${LOADER_VM_TIMEOUT:-300}
# Two virtual CPUs (one host thread each under TCG): the loader's worker, its
# HID writer and the board then run side by side, as on a real machine.
cpus=${LOADER_VM_CPUS:-2}
EXIT_SKIP=77

skip() { echo "SKIPPED: $*" >&2; exit $EXIT_SKIP; }
fail() { echo "FAILED: $*" >&2; exit 1; }

if [ "$action" = list-scenarios ]; then
  for f in "$here"/guest/scenarios/*.sh; do basename "$f" .sh; done
  exit 0
fi

# --- host tools --------------------------------------------------------------
TOOLS=(qemu-system-x86_64:qemu-system-x86 busybox:busybox-static cpio:cpio xz:xz-utils
       depmod:kmod srec_cat:srecord python3:python3)
ensure_tools() {
  local missing=() entry
  for entry in "${TOOLS[@]}"; do
    command -v "${entry%%:*}" >/dev/null 2>&1 || missing+=("${entry#*:}")
  done
  # A dynamically linked busybox would need its libraries in the guest.
  if command -v busybox >/dev/null && ! file -L "$(command -v busybox)" | grep -q 'statically linked'; then
    missing+=(busybox-static)
  fi
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo -n"
  echo "lab: installing ${missing[*]}" >&2
  { $sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq \
      -o DPkg::Lock::Timeout=600 --no-install-recommends "${missing[@]}"; } >&2 ||
    skip "could not install ${missing[*]} (needs root or sudo, and the Debian archive)"
}

# --- kernel ------------------------------------------------------------------
# The Debian kernel package, unpacked into the cache (never installed on the
# host), with modules.dep made for it and the bare vmlinux taken out of the
# bzImage: qemu boots that ELF through its PVH entry in about half the time.
ensure_kernel() {
  mkdir -p "$cache"
  exec 9>"$cache/.lock"
  flock 9
  local pkg
  pkg=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
  if [ -z "$pkg" ] && ls "$cache"/tree-*/vmlinux >/dev/null 2>&1; then
    pkg=$(basename "$(ls -d "$cache"/tree-* | tail -1)"); pkg=${pkg#tree-}   # offline: use what is cached
  fi
  [ -n "$pkg" ] || skip "no linux-image-amd64 package known to apt (run apt-get update)"
  tree=$cache/tree-$pkg
  if [ ! -f "$tree/vmlinux" ]; then
    rm -rf "$tree" "$cache"/*.deb.part
    (cd "$cache" && apt-get download "$pkg" >/dev/null 2>&1) ||
      { [ "$(id -u)" -eq 0 ] || true; skip "could not download $pkg"; }
    local deb
    deb=$(ls "$cache/${pkg}"_*.deb | tail -1)
    mkdir -p "$tree.part"
    dpkg-deb -x "$deb" "$tree.part"
    kver=$(ls "$tree.part/lib/modules")
    depmod -b "$tree.part" "$kver"
    local bz offset
    bz=$(ls "$tree.part"/boot/vmlinuz-*)
    offset=$(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' "$bz" | head -1 | cut -d: -f1 || true)
    [ -n "$offset" ] || fail "$bz: no xz stream found"
    tail -c +$((offset + 1)) "$bz" | xz -dc 2>/dev/null >"$tree.part/vmlinux.tmp" || true
    head -c 4 "$tree.part/vmlinux.tmp" | grep -q ELF || fail "could not unpack vmlinux from $bz"
    mv "$tree.part/vmlinux.tmp" "$tree.part/vmlinux"
    rm -f "$deb"
    mv "$tree.part" "$tree"
  fi
  kver=$(ls "$tree/lib/modules")
  flock -u 9
}

# --- initramfs ---------------------------------------------------------------
MODULES=(configfs libcomposite dummy_hcd usb_f_hid usb_f_acm hid hid_generic usbhid cdc_acm
         xhci_pci ftdi_sio virtio_pci virtio_blk)
EXECUTABLES=(cli/loader sim/board-sim tests/vm/lab_watch_check)
# The floor programs of bench/lab_floor.sh, when the build has them.
OPTIONAL_EXECUTABLES=(bench/floor_host bench/floor_board)

# Copies `binary` and the shared libraries it loads into the root at $1.
copy_with_libs() {
  local root=$1 binary=$2 dest=$3 lib
  install -D -m 755 "$binary" "$root$dest"
  strip "$root$dest" 2>/dev/null || true
  for lib in $(ldd "$binary" | awk '/=> \// {print $3} /^\t\/lib/ {print $1}'); do
    [ -e "$root$lib" ] || install -D -m 755 "$lib" "$root$lib"
  done
}

build_initramfs() {
  local root=$lab/root binary
  for binary in "${EXECUTABLES[@]}"; do
    [ -x "$build/$binary" ] || fail "missing $build/$binary (build the project first)"
  done
  rm -rf "$root"
  mkdir -p "$root"/{bin,dev,proc,sys,tmp,etc,lab,lib/modules,results}
  cp "$(command -v busybox)" "$root/bin/busybox"
  for binary in "${EXECUTABLES[@]}"; do copy_with_libs "$root" "$build/$binary" "/usr/bin/$(basename "$binary")"; done
  for binary in "${OPTIONAL_EXECUTABLES[@]}"; do
    [ -x "$build/$binary" ] && copy_with_libs "$root" "$build/$binary" "/usr/bin/$(basename "$binary")"
  done
  [ -e "$root/lib64" ] || ln -s lib "$root/lib64" 2>/dev/null || true
  # Modules in load order: each one's dependencies (modules.dep lists them
  # deepest last) before it, every file once.
  local dep=$tree/lib/modules/$kver/modules.dep m line file
  : >"$root/etc/lab-modules"
  for m in "${MODULES[@]}"; do
    line=$(grep -E "/${m//_/[_-]}\.ko(\.xz)?:" "$dep") || fail "module $m not in $kver"
    for file in $(echo "${line#*:}" | tr ' ' '\n' | tac) "${line%%:*}"; do
      [ -n "$file" ] || continue
      grep -qxF "$(basename "$file")" "$root/etc/lab-modules" && continue
      cp "$tree/lib/modules/$kver/$file" "$root/lib/modules/"
      basename "$file" >>"$root/etc/lab-modules"
    done
  done
  cp "$here"/guest/init "$root/init"
  chmod 755 "$root/init"
  cp -r "$here"/guest/* "$root/lab/"
  rm -f "$root/lab/init"
  # A 1 MiB image of pseudo-random data, and the same image as the flash
  # would hold it, made by srec_cat alone (the oracle of the dump checks).
  python3 "$source_dir/bench/make_hex.py" "$root/lab/image.hex" --size 0x100000
  # The same size with every fourth 4 KiB page blank, for the benchmarks.
  python3 "$source_dir/bench/make_hex.py" "$root/lab/blank.hex" --size 0x100000 --blank-every 4 --seed 2
  srec_cat "$root/lab/image.hex" -intel -fill 0xFF 0x9D000000 0x9D500000 -offset -0x9D000000 \
    -o "$lab/oracle.bin" -binary
  cp "$source_dir/tests/data/sample.hex" "$root/lab/small.hex"
  printf 'root:x:0:0:root:/root:/bin/sh\ntech:x:1000:1000:technician:/tmp:/bin/sh\n' >"$root/etc/passwd"
  printf 'root:x:0:\ntech:x:1000:\n' >"$root/etc/group"
  (cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$lab/initramfs.cpio.gz.tmp"
  mv "$lab/initramfs.cpio.gz.tmp" "$lab/initramfs.cpio.gz"
  echo "lab: initramfs $(du -h "$lab/initramfs.cpio.gz" | cut -f1) for kernel $kver" >&2
}

ensure_tools
ensure_kernel
mkdir -p "$lab"
if [ "$action" = prepare ]; then
  build_initramfs
  exit 0
fi
[ -f "$here/guest/scenarios/$action.sh" ] || { echo "unknown scenario '$action'" >&2; exit 2; }
[ -f "$lab/initramfs.cpio.gz" ] || build_initramfs

# --- one boot ----------------------------------------------------------------
scenario=$action
out=$lab/$scenario
rm -rf "$out"
mkdir -p "$out"
truncate -s 64M "$out/results.disk"
pids=()
qemu_pid=""
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ -z "$qemu_pid" ] || kill -9 "$qemu_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Host-side boards: a scenario that wants them names their options in
# "# host-board c0: OPTIONS" lines (c0 = the FTDI adapter, c1 = the 16550).
started=$(date +%s%N)
set +e
timeout -k 5 "$boot_limit" qemu-system-x86_64 \
  -accel "$accel" -m 512 -smp "$cpus" -nodefaults -no-reboot -display none -nic none \
  -kernel "$tree/vmlinux" -initrd "$lab/initramfs.cpio.gz" \
  -append "console=ttyS0 quiet loglevel=3 panic=-1 lab.scenario=$scenario" \
  -serial stdio -chardev pty,id=c1 -serial chardev:c1 \
  -device qemu-xhci,id=xhci -chardev pty,id=c0 -device usb-serial,bus=xhci.0,chardev=c0 \
  -drive file="$out/results.disk",format=raw,if=virtio \
  </dev/null >"$out/console.log" 2>"$out/qemu.err" &
qemu_pid=$!
set -e
# qemu names its ptys (on stdout) as soon as it has made them.
declare -A ptys=()
for _ in $(seq 100); do
  while read -r path label; do ptys[$label]=$path; done < <(
    cat "$out/qemu.err" "$out/console.log" |
      sed -n 's/.*char device redirected to \(\/dev\/pts\/[0-9]*\) (label \(c[01]\)).*/\1 \2/p')
  [ ${#ptys[@]} -eq 2 ] && break
  kill -0 "$qemu_pid" 2>/dev/null || break
  sleep 0.05
done
if [ ${#ptys[@]} -ne 2 ]; then
  wait "$qemu_pid" || true
  qemu_pid=""
  cat "$out/qemu.err" >&2
  skip "qemu did not start (see the lines above)"
fi
while read -r label opts; do
  [ -n "$label" ] || continue
  # shellcheck disable=SC2086  # the options are words
  "$build/sim/board-sim" --tty "${ptys[$label]}" --dump "$out/host-$label.dump" $opts \
    >"$out/host-$label.out" 2>"$out/host-$label.err" &
  pids+=($!)
done < <(sed -n 's/^# host-board \(c[01]\): *\(.*\)/\1 \2/p' "$here/guest/scenarios/$scenario.sh")

tail -n +1 -f "$out/console.log" --pid="$qemu_pid" 2>/dev/null | tr -d '\r' &
tail_pid=$!
set +e
wait "$qemu_pid"
qemu_status=$?
set -e
qemu_pid=""
wait "$tail_pid" 2>/dev/null || true
elapsed_ms=$((($(date +%s%N) - started) / 1000000))
for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
pids=()
echo "lab: qemu ($accel) ran ${elapsed_ms} ms, status $qemu_status"
[ "$qemu_status" -ne 124 ] && [ "$qemu_status" -ne 137 ] || fail "the guest did not finish within ${boot_limit}s"

# The guest's saved files, and checks of them against the oracle.
(cd "$out" && tar xf results.disk 2>/dev/null) || true
rm -f "$out/results.disk"
result=$(tr -d '\r' <"$out/console.log" | sed -n "s/^LAB-RESULT $scenario \([0-9]*\)$/\1/p" | tail -1)
[ -n "$result" ] || fail "no result line from the guest (console above, qemu: $(tr '\n' ' ' <"$out/qemu.err"))"
status=0
[ "$result" = 0 ] || status=1
if [ -d "$out/results" ]; then
  for dump in "$out"/results/*.dump "$out"/host-*.dump; do
    [ -f "$dump" ] || continue
    grep -q "^$(basename "$dump" .dump)\$" "$out/results/expect-oracle" 2>/dev/null || continue
    if cmp -s "$dump" "$lab/oracle.bin"; then
      echo "lab: $(basename "$dump") equals the oracle image"
    else
      echo "lab: $(basename "$dump") differs from the oracle image: $(cmp "$dump" "$lab/oracle.bin" | head -1)"
      status=1
    fi
  done
fi
# The host boards' own logs, and the gaps between the version requests they
# saw; "# host-gaps: SENDS MEAN-MS" makes those a check.
read -r want_sends want_max < <(sed -n 's/^# host-gaps: *\([0-9]*\) \([0-9]*\)/\1 \2/p' \
  "$here/guest/scenarios/$scenario.sh") || true
for err in "$out"/host-c[01].err; do
  [ -f "$err" ] || continue
  label=$(basename "$err" .err)
  grep -v '^board-sim: request ' "$err" | sed "s/^/lab: $label: /"
  grep -q '^board-sim: request ' "$err" || continue
  gaps=$(awk -v code=1 -f "$here/guest/gaps.awk" "$err")
  echo "lab: $label gaps: $gaps"
  if [ -n "${want_sends:-}" ]; then
    set -- $gaps
    mean=${14%.*}
    if [ "$2" = "$want_sends" ] && [ "${mean:-99999}" -le "$want_max" ]; then
      echo "CHECK ok   $label: $want_sends sends, mean gap at most $want_max ms"
    else
      echo "CHECK FAIL $label: $want_sends sends, mean gap at most $want_max ms"
      status=1
    fi
  fi
done
[ "$status" = 0 ] && echo "lab: scenario $scenario passed" || echo "lab: scenario $scenario FAILED"
exit $status
