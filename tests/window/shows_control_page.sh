#!/usr/bin/env bash
# The window opens titled "Zorvane" with a 1000 x 720 content area, carries the
# application's identity and icon, and shows the page the control server
# renders. With a window, SIGTERM still ends the program.
source "$(dirname "$0")/common.bash" "$@"

start_x_server
install_fake_adb
start_app
wait_for_window

geometry="$(xwininfo -id "$window_id")"
width="$(awk '/^ *Width:/ {print $2}' <<<"$geometry")"
height="$(awk '/^ *Height:/ {print $2}' <<<"$geometry")"
[ "$width" = 1000 ] && [ "$height" = 720 ] || fail "content area is ${width}x${height}, expected 1000x720"

# What a desktop reads to match the window to its entry and to draw its icon.
xprop -id "$window_id" WM_CLASS | grep -qF '= "dev.zorvane.Client", "dev.zorvane.Client"' \
  || fail "WM_CLASS: $(xprop -id "$window_id" WM_CLASS)"
xprop -id "$window_id" WM_WINDOW_ROLE | grep -qF '= "zorvane"' \
  || fail "WM_WINDOW_ROLE: $(xprop -id "$window_id" WM_WINDOW_ROLE)"
# One 32x32 image: width, height, then one ARGB value per pixel.
icon_values="$(xprop -id "$window_id" -f _NET_WM_ICON 32c ' $0+' _NET_WM_ICON | cut -d' ' -f2- | tr -d ' ' | tr ',' '\n')"
[ "$(head -n 2 <<<"$icon_values" | paste -sd x)" = 32x32 ] || fail "window icon is not 32x32"
[ "$(grep -c . <<<"$icon_values")" -eq $((2 + 32 * 32)) ] || fail "window icon is not a single 32x32 image"
opaque="$(tail -n +3 <<<"$icon_values" | awk '$1 >= 4278190080' | wc -l)"
[ "$opaque" -ge 300 ] || fail "window icon has only $opaque opaque pixels"

# Every page the control server renders lists devices; the window is the only
# client here, so a call of the fake adb means it requested the page.
page_was_rendered() { [ "$(adb_call_count)" -ge 1 ]; }
wait_for 60 page_was_rendered || fail "the control server never rendered a page for the window"

mkdir -p "$ARTIFACTS"
shot="$ARTIFACTS/window.png"
screenshot_shows_content() {
  import -window "$window_id" "$shot" 2>/dev/null || return 1
  [ "$(convert "$shot" -format %k info:)" -gt 16 ]
}
wait_for 60 screenshot_shows_content || fail "the window stays blank (see $shot)"
echo "screenshot: $shot"

app_running || fail "the program ended by itself"
grep -q 'error running Zorvane' "$work/app.err" && fail "fatal report on stderr"

kill -TERM "$app_pid"
expect_app_exit TERM
echo PASS
