#!/bin/sh
# Makes the fixtures of the other file formats from the MIPS32 firmware in
# ../mips, each with its Intel HEX twin made by the same tool. Not run by the
# build or CI: the outputs are committed. Needs gcc-mipsel-linux-gnu,
# gcc-mips-linux-gnu, srecord and the host's gcc.
#   fw.s37 / fw.s37.hex        srec_cat: S3 records (4-byte addresses) from ../mips/fw.hex, and back
#   low.s19, low.s28 + .hex    srec_cat: S1 and S2 records (2- and 3-byte addresses) of the program
#                              flash part moved to 0, and their HEX twins; neither reaches the window
#   fw-objcopy.srec            objcopy -O srec from ../mips/fw.elf (twin: ../mips/fw.hex)
#   flash.bin / flash.hex      objcopy -O binary / -O ihex of the program flash sections alone
#   fw-be.elf / fw-be.hex      the same firmware built big-endian (mips-linux-gnu), and its HEX
#   fw-64.elf / fw-64.hex      ../mips/fw.elf as a 64-bit ELF (objcopy), and its HEX
#   x86-64.elf                 a tiny x86-64 program: nothing for this board
set -eu
cd "$(dirname "$0")"
MIPS=../mips
srec_cat "$MIPS/fw.hex" -intel -o fw.s37 -motorola -address-length=4
srec_cat fw.s37 -motorola -o fw.s37.hex -intel -output-block-size=16
for name in s19:2 s28:3; do
    file=low.${name%:*}
    srec_cat "$MIPS/fw.hex" -intel -crop 0x9D000000 0x9D001000 -offset -0x9D000000 \
        -o "$file" -motorola -address-length="${name#*:}"
    srec_cat "$file" -motorola -o "$file.hex" -intel -output-block-size=16
done
mipsel-linux-gnu-objcopy -O srec "$MIPS/fw.elf" fw-objcopy.srec
mipsel-linux-gnu-objcopy -O binary -j .text -j .data "$MIPS/fw.elf" flash.bin
mipsel-linux-gnu-objcopy -O ihex -j .text -j .data "$MIPS/fw.elf" flash.hex
mips-linux-gnu-gcc -march=mips32r2 -EB -O1 -funroll-loops -G0 -mno-abicalls -fno-pic -ffreestanding -nostdlib \
    -static -no-pie -fno-asynchronous-unwind-tables -Wall -Wextra -T "$MIPS/fw.ld" -Wl,--build-id=none -Wl,-n \
    -o fw-be.elf "$MIPS/boot.S" "$MIPS/fw.c"
mips-linux-gnu-strip --strip-debug fw-be.elf
mips-linux-gnu-objcopy -O ihex fw-be.elf fw-be.hex
mipsel-linux-gnu-objcopy -O elf64-tradlittlemips "$MIPS/fw.elf" fw-64.elf
mipsel-linux-gnu-objcopy -O ihex fw-64.elf fw-64.hex
printf 'void _start(void) { for (;;) { } }\n' >x86-64.c
gcc -Os -nostdlib -static -no-pie -Wl,--build-id=none -o x86-64.elf x86-64.c
strip x86-64.elf
rm x86-64.c
