#!/bin/sh
# Rebuilds the MIPS32 fixture firmware and its HEX files with the cross tools
# (gcc-mipsel-linux-gnu). Not run by the build or CI: the outputs are committed.
#   fw.elf       the linked firmware (kseg0/kseg1 addresses)
#   fw.hex       Intel HEX with the kseg addresses (0x9D000000, 0xBFC00000)
#   fw-phys.hex  Intel HEX with physical addresses (0x1D000000, 0x1FC00000)
set -eu
cd "$(dirname "$0")"
CROSS=${CROSS:-mipsel-linux-gnu-}
"${CROSS}gcc" -march=mips32r2 -EL -O1 -funroll-loops -G0 -mno-abicalls -fno-pic -ffreestanding -nostdlib -static -no-pie \
    -fno-asynchronous-unwind-tables -Wall -Wextra -T fw.ld -Wl,--build-id=none -Wl,-n \
    -o fw.elf boot.S fw.c
"${CROSS}strip" --strip-debug fw.elf
"${CROSS}objcopy" -O ihex fw.elf fw.hex
# Physical address = virtual address with the segment bits cleared (objcopy sign-extends
# 32-bit addresses, so the offsets are added and wrap at 2^64).
"${CROSS}objcopy" -O ihex \
    --change-section-lma .reset+0x60000000 --change-section-lma .bootcfg+0x60000000 \
    --change-section-lma .text+0x80000000 --change-section-lma .data+0x80000000 \
    fw.elf fw-phys.hex
