/* Reset code in the boot area (kseg1), code and data in program flash (kseg0). */
OUTPUT_ARCH(mips)
ENTRY(_reset)
MEMORY
{
    boot    (rx)  : ORIGIN = 0xBFC00000, LENGTH = 0x2FF0
    bootcfg (r)   : ORIGIN = 0xBFC02FF0, LENGTH = 0x10
    flash   (rx)  : ORIGIN = 0x9D000000, LENGTH = 0x80000
    ram     (rwx) : ORIGIN = 0x80000000, LENGTH = 0x8000
}
SECTIONS
{
    .reset : { KEEP(*(.reset)) } > boot
    .bootcfg : { KEEP(*(.bootcfg)) } > bootcfg
    .text : { *(.text*) *(.rodata*) } > flash
    .data : {
        _data_start = .;
        *(.data*) *(.sdata*)
        _data_end = .;
    } > ram AT > flash
    _data_load = LOADADDR(.data);
    .bss (NOLOAD) : {
        _bss_start = .;
        *(.bss*) *(.sbss*) *(COMMON)
        _bss_end = .;
    } > ram
    /DISCARD/ : { *(.interp) *(.dynamic) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash) *(.MIPS.options) *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.comment) *(.gnu.attributes) *(.note*) }
}
