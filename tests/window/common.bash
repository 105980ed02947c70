# Shared by the window tests (sourced, so not a test of its own): a private X
# server, a fake adb, the program under test, and waiting with a deadline.
# Every process started here is remembered by pid and ended by pid on exit.

set -euo pipefail

APP_BIN="$1"
RELAY_BIN="$2"
CERTS_DIR="$3"
ARTIFACTS="$(dirname "$APP_BIN")/test-artifacts"
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

work="$(mktemp -d)"
started_pids=()

cleanup() {
  local pid
  for pid in "${started_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${started_pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  if [ -s "$work/app.err" ]; then
    echo "--- program stderr ---" >&2
    tail -n 40 "$work/app.err" >&2
  fi
  local log
  for log in "$work"/*.log; do
    [ -s "$log" ] || continue
    echo "--- $(basename "$log") ---" >&2
    tail -n 20 "$log" | tr -d '\000' >&2
  done
  exit 1
}

# wait_for SECONDS COMMAND...: runs COMMAND until it succeeds; false when the
# deadline passes first.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# Starts Xvfb on a display number it picks itself and exports DISPLAY.
start_x_server() {
  : >"$work/display"
  # -noreset: the probe below is the server's first client, and its leaving
  # must not send the server through a reset just as the program connects.
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
  started_pids+=("$!")
  wait_for 30 test -s "$work/display" || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
  export DISPLAY=":$(head -n 1 "$work/display")"
  # On a busy machine a program started the moment the number is written
  # has been seen to find no display (and run headless): start it only once
  # the server answers a client.
  x_answers() { xdpyinfo >/dev/null 2>&1; }
  wait_for 30 x_answers || fail "Xvfb on $DISPLAY does not answer: $(cat "$work/xvfb.log")"
}

# A fake adb on PATH that lists one ready device and counts its calls, so a
# test can see that the control server rendered a page. Server mode's
# tracker gets the same device once and then waits until it is killed.
install_fake_adb() {
  mkdir -p "$work/bin"
  cat >"$work/bin/adb" <<SCRIPT
#!/bin/sh
echo "\$*" >>"$work/adb-calls"
line='FAKE0001               device usb:1-1 product:fake model:Fake_Phone device:fake transport_id:1'
if [ "\$1" = devices ]; then
  printf 'List of devices attached\n%s\n\n' "\$line"
elif [ "\$1" = track-devices ]; then
  printf '%04x%s\n' "\$((\${#line} + 1))" "\$line"
  exec sleep 86400
fi
SCRIPT
  chmod +x "$work/bin/adb"
  : >"$work/adb-calls"
}

adb_call_count() { wc -l <"$work/adb-calls"; }

# Starts the program in the background with its own home and caches, the test
# CA as the only trust root, and the fake adb first on PATH; arguments are
# options for env (such as -u DISPLAY). Sets app_pid.
start_app() {
  mkdir -p "$work/home" "$work/runtime" "$work/no-cert-dir"
  chmod 700 "$work/runtime"
  env "$@" PATH="$work/bin:$PATH" HOME="$work/home" \
    XDG_DATA_HOME="$work/home/data" XDG_CACHE_HOME="$work/home/cache" \
    XDG_CONFIG_HOME="$work/home/config" XDG_RUNTIME_DIR="$work/runtime" \
    DBUS_SESSION_BUS_ADDRESS="disabled:" NO_AT_BRIDGE=1 \
    SSL_CERT_FILE="$CERTS_DIR/ca.pem" SSL_CERT_DIR="$work/no-cert-dir" \
    "$APP_BIN" >"$work/app.out" 2>"$work/app.err" &
  app_pid=$!
  started_pids+=("$app_pid")
}

# True while the program runs; a child that has ended but is not yet reaped
# (state Z) counts as ended.
app_running() {
  local state
  state="$(awk '{print $3}' "/proc/$app_pid/stat" 2>/dev/null)" || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}
app_ended() { ! app_running; }

# Waits for the program to end and checks how: "0" for a normal exit with
# status 0, or a signal name such as "TERM".
expect_app_exit() {
  local how="$1" rc=0
  wait_for 30 app_ended || fail "the program is still running"
  wait "$app_pid" || rc=$?
  case "$how" in
    0) [ "$rc" -eq 0 ] || fail "exit status $rc, expected 0" ;;
    *) [ "$rc" -eq $((128 + $(kill -l "$how"))) ] || fail "exit status $rc, expected death by SIG$how" ;;
  esac
}

# The visible top-level window titled exactly "Zorvane"; empty if none.
find_window() {
  xdotool search --onlyvisible --name '^Zorvane$' 2>/dev/null | head -n 1
}

# Waits for the window and sets window_id.
wait_for_window() {
  local found
  found() { window_id="$(find_window)"; [ -n "$window_id" ]; }
  wait_for 60 found || fail "no visible window titled Zorvane appeared"
}

page_answers() { curl -sf -o /dev/null --max-time 5 http://127.0.0.1:8765/; }

# Posts an action to the control server and prints the page it answers with.
post_action() {
  curl -sf --max-time 20 -X POST -H 'content-type: application/json' --data "$2" "http://127.0.0.1:8765$1"
}

# Whether something listens on 127.0.0.1:PORT, asked without connecting.
port_listening() { ss -Hltn "sport = :$1" | grep -q '127.0.0.1:'; }
