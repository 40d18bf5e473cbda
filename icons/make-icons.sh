#!/usr/bin/env bash
# Renders the packaged icon files from icon.svg (rsvg-convert from librsvg2-bin, convert from
# imagemagick, icotool from icoutils). The results are committed; run again after changing the
# artwork.
set -euo pipefail
cd "$(dirname "$0")"

# The artwork is opaque, so rsvg-convert would write RGB; every icon file is 32-bit RGBA.
render() {
  rsvg-convert --width "$1" --height "$1" --format png icon.svg | convert png:- -strip "PNG32:$2"
}

render 32 32x32.png
render 128 128x128.png
render 256 128x128@2x.png
render 512 icon.png

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sizes=(16 24 32 48 64 256)
for size in "${sizes[@]}"; do render "$size" "$work/$size.png"; done
# --raw keeps every image PNG-encoded inside the .ico.
icotool --create --output icon.ico $(printf -- "--raw=$work/%s.png " "${sizes[@]}")
