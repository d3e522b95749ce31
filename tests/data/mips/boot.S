/* Reset vector in the boot area: set up a stack and jump to program flash. */
    .set noreorder
    .section .reset, "ax"
    .globl _reset
_reset:
    la    $sp, 0x80008000
    la    $t0, main_loop
    jr    $t0
    nop
    .section .bootcfg, "a"
    /* Configuration words at the end of the boot area. */
    .word 0xFFFFFFF8, 0xFF74FD5B, 0x7FFFFFFF, 0xFFFFFFFF
