#!/usr/bin/env bash
# Renders the app icon's PNG sizes from packaging/icons/retrograb.svg. The PNGs
# are committed (the window icon is compiled in at configure time), so run this
# after changing the SVG and commit what it writes.
set -euo pipefail
cd "$(dirname "$0")/../packaging/icons"

command -v rsvg-convert >/dev/null || { echo "rsvg-convert missing: run scripts/setup.sh" >&2; exit 1; }
for size in 16 24 32 48 64 128 256; do
    rsvg-convert -w "$size" -h "$size" retrograb.svg -o "retrograb-$size.png"
done
echo "wrote $(ls retrograb-*.png | tr '\n' ' ')"
