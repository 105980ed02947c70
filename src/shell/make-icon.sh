#!/usr/bin/env bash
# Draws the application icon: a white "Z" on a rounded blue square. It is drawn
# at 8x and scaled down so the edges come out anti-aliased at 32 x 32.
# Usage: make-icon.sh OUT.png
set -euo pipefail
out="${1:?usage: $0 OUT.png}"
convert -size 256x256 xc:none \
  \( -size 256x256 gradient:'#2f8cff-#0a5bd6' \) \
  \( -size 256x256 xc:none -fill white -draw 'roundrectangle 8,8 247,247 56,56' \) \
  -delete 0 -compose CopyOpacity -composite -compose Over \
  -fill none -stroke white -strokewidth 30 -draw "stroke-linejoin round stroke-linecap round polyline 78,76 178,76 78,180 178,180" \
  -resize 32x32 -strip -define png:exclude-chunks=date,time -define png:color-type=6 "PNG32:$out"
