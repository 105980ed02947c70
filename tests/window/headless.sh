#!/usr/bin/env bash
# Without any display the program runs headless: it serves the control page
# and exits with status 0 on SIGTERM.
source "$(dirname "$0")/common.bash" "$@"

install_fake_adb
start_app -u DISPLAY -u WAYLAND_DISPLAY
wait_for 60 page_answers || fail "the control page is not served"

page="$(curl -sf --max-time 20 http://127.0.0.1:8765/)"
grep -q '<title>Zorvane</title>' <<<"$page" || fail "the answer is not the control page"
grep -q '空闲' <<<"$page" || fail "a fresh start does not show the idle status"
[ "$(adb_call_count)" -ge 1 ] || fail "the page was rendered without listing devices"
app_running || fail "the program ended by itself"
grep -qE 'local ui error:|error running Zorvane' "$work/app.err" && fail "unexpected error report"

kill -TERM "$app_pid"
expect_app_exit 0
echo PASS
