#!/usr/bin/env bash
# With 127.0.0.1:8765 held by another program the control server reports one
# "local ui error:" line, the window opens all the same and shows what that
# program serves, and the process runs until the window is closed.
source "$(dirname "$0")/common.bash" "$@"

mkdir -p "$work/www"
echo '<!doctype html><title>someone else</title><p>another program' >"$work/www/index.html"
python3 -m http.server --bind 127.0.0.1 8765 --directory "$work/www" >"$work/http.log" 2>&1 &
started_pids+=("$!")
wait_for 30 page_answers || fail "the other program did not start serving"
: >"$work/http.log"

start_x_server
install_fake_adb
start_app
wait_for_window

has_error_line() { grep -q '^local ui error:' "$work/app.err"; }
wait_for 60 has_error_line || fail "no \"local ui error:\" line on stderr"
other_served_window() { grep -q '"GET / HTTP/1.1" 200' "$work/http.log"; }
wait_for 60 other_served_window || fail "the window never requested the page from 127.0.0.1:8765"

app_running || fail "the program ended although its window is open"
count="$(grep -c '^local ui error:' "$work/app.err")" || true
[ "$count" -eq 1 ] || fail "$count \"local ui error:\" lines, expected exactly one"
[ "$(adb_call_count)" -eq 0 ] || fail "a page was rendered although the control server could not bind"

python3 "$HERE/send_wm_delete.py" "$window_id"
expect_app_exit 0
echo PASS
