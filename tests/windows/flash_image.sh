# Sourced by the Windows test scripts (needs BUILD_DIR and WORK).
# expect_flash HEX DUMP: DUMP (board-sim --dump, the flash from 0x9D000000)
# holds HEX's image as the board must hold it, made by srec_cat.
expect_flash() {
  local hex=$1 dump=$2 start length
  read -r start length < <(wine "$BUILD_DIR/loader.exe" info --json "$hex" 2>/dev/null | tr -d '\r' |
    sed 's/.*"start":\([0-9]*\),"length":\([0-9]*\).*/\1 \2/')
  [ -n "$length" ] || return 1
  srec_cat "$hex" -intel -crop 0x1D000000 0x1D500000 -offset 0x80000000 "$hex" -intel -crop 0x9D000000 0x9D500000 \
    -o "$WORK/expected.hex" -intel 2>/dev/null
  srec_cat "$WORK/expected.hex" -intel -fill 0xFF "$start" $((start + length)) -crop "$start" $((start + length)) \
    -offset -"$start" -o "$WORK/expected.bin" -binary 2>/dev/null
  cmp -s -n "$length" "$WORK/expected.bin" <(tail -c +$((start - 0x9D000000 + 1)) "$dump")
}
