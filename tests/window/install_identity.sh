#!/usr/bin/env bash
# `cmake --install` puts the program, its desktop entry and its icon where a
# desktop finds them, with the name, id and version of the one definition.
source "$(dirname "$0")/common.bash" "$@"

build_dir="$(dirname "$APP_BIN")"
config="$build_dir/generated/zorvane/config.hpp"
constant() { sed -n "s/.*$1 = \"\\(.*\\)\";.*/\\1/p" "$config"; }
version="$(constant APP_VERSION)"
app_id="$(constant APP_ID)"
display_name="$(constant APP_DISPLAY_NAME)"
[ -n "$version" ] && [ -n "$app_id" ] && [ -n "$display_name" ] || fail "identity constants not found in $config"

prefix="$work/prefix"
cmake --install "$build_dir" --prefix "$prefix" >"$work/install.log" || fail "install failed: $(cat "$work/install.log")"

[ -x "$prefix/bin/zorvane" ] || fail "no program at bin/zorvane"

entry="$prefix/share/applications/$app_id.desktop"
[ -f "$entry" ] || fail "no desktop entry at share/applications/$app_id.desktop"
[ "$(head -n 1 "$entry")" = '[Desktop Entry]' ] || fail "the desktop entry does not start with its group"
for line in "Type=Application" "Name=$display_name" "Exec=zorvane" "Icon=$app_id" \
            "StartupWMClass=$app_id" "X-Zorvane-Version=$version"; do
  grep -qxF "$line" "$entry" || fail "desktop entry lacks \"$line\""
done
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$entry" || fail "desktop entry does not validate"
fi

icon="$prefix/share/icons/hicolor/32x32/apps/$app_id.png"
[ -f "$icon" ] || fail "no icon at share/icons/hicolor/32x32/apps/$app_id.png"
# PNG signature, then IHDR: width, height, bit depth, colour type 6 (RGBA).
python3 - "$icon" <<'PY' || fail "the installed icon is not a 32x32 8-bit RGBA PNG"
import struct, sys
data = open(sys.argv[1], "rb").read()
assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR"
assert struct.unpack(">IIBB", data[16:26]) == (32, 32, 8, 6)
PY
echo PASS
