#!/bin/sh
# Draws the banner and the application icons of the dialog with ImageMagick.
# The PNGs beside this script are its output; run it again after a change.
set -e
cd "$(dirname "$0")"
FONT_BOLD=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
FONT=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf

# A chip: dark package with three pins on each side, drawn as two lists of
# primitives ("pins|body") for a chip of edge `size` at x0,y0.
chip() {
  s=$1; x=$2; y=$3
  m=$((s / 5)); [ "$m" -lt 2 ] && m=2          # pin length
  b=$((s - 2 * m))                             # body edge
  w=$((b / 6)); [ "$w" -lt 1 ] && w=1          # pin width
  body="rectangle $((x + m)),$((y + m)) $((x + m + b - 1)),$((y + m + b - 1))"
  pins=""
  for k in 0 1 2; do
    o=$((m + k * b / 3 + (b / 3 - w) / 2))
    pins="$pins rectangle $((x + o)),$y $((x + o + w - 1)),$((y + m - 1))"
    pins="$pins rectangle $((x + o)),$((y + m + b)) $((x + o + w - 1)),$((y + s - 1))"
    pins="$pins rectangle $x,$((y + o)) $((x + m - 1)),$((y + o + w - 1))"
    pins="$pins rectangle $((x + m + b)),$((y + o)) $((x + s - 1)),$((y + o + w - 1))"
  done
  echo "$pins|$body"
}

# Banner, 618 x 147, 24 bits per pixel, and the same drawing at twice the
# size for screens that scale by 2 (the dialog scales from the larger one).
# PNG time stamps are left out, so that drawing again gives the same bytes.
banner() {
  k=$1; out=$2
  c=$(chip $((104 * k)) $((28 * k)) $((22 * k)))
  convert -size $((618 * k))x$((147 * k)) gradient:'#f3f5f8'-'#c6d1dc' \
    -fill '#c9a24a' -draw "${c%%|*}" \
    -fill '#23303d' -draw "${c##*|}" \
    -fill '#7f95ab' -draw "circle $((55 * k)),$((49 * k)) $((59 * k)),$((49 * k))" \
    -fill '#23303d' -font "$FONT_BOLD" -pointsize $((34 * k)) -annotate +$((160 * k))+$((80 * k)) 'Bootloader Application' \
    -fill '#3f5366' -font "$FONT" -pointsize $((15 * k)) \
    -annotate +$((162 * k))+$((110 * k)) 'Intel HEX firmware over USB, serial and UDP' \
    -depth 8 -type TrueColor -define png:color-type=2 -define png:exclude-chunks=date,time "$out"
}
banner 1 banner.png
banner 2 banner@2x.png

# Icons, 16 and 32 pixels, with an alpha channel.
for s in 16 32; do
  c=$(chip "$s" 0 0)
  convert -size ${s}x${s} xc:none \
    -fill '#c9a24a' -draw "${c%%|*}" \
    -fill '#2d5f8a' -draw "${c##*|}" \
    -fill '#eef2f6' -draw "rectangle $((s * 3 / 8)),$((s * 3 / 8)) $((s * 5 / 8 - 1)),$((s * 5 / 8 - 1))" \
    -define png:color-type=6 -define png:exclude-chunks=date,time loader-gui-$s.png
done
