#!/usr/bin/env bash
# Builds Zorvane, starts a relay of its own (zorvane-relay) on
# wss://localhost:8443 and runs the program in the foreground: in a window on
# a desktop, headless without a display. Stopping this command (Ctrl-C, or
# closing the window) stops the relay as well.
#
# The relay's access token is random for each run unless ZORVANE_DEV_TOKEN is
# set; it keeps the remote ports it gives out in build/relay/ports.json, so a
# device keeps its port from one run to the next.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"

bash scripts/install-deps.sh
bash scripts/configure.sh build release
cmake --build build -j2
bash scripts/make-dev-certs.sh build/dev-certs

token="${ZORVANE_DEV_TOKEN:-$(openssl rand -hex 16)}"

relay_pid=""
app_pid=""
# A signal for this command (Ctrl-C, or a service manager's TERM) goes on to
# the application and the relay; each then ends as it would on its own.
pass_on() {
  local pid
  for pid in $app_pid $relay_pid; do kill -s "$1" "$pid" 2>/dev/null || true; done
}
stop_all() {
  pass_on TERM
  for pid in $app_pid $relay_pid; do wait "$pid" 2>/dev/null || true; done
}
trap 'pass_on INT' INT
trap 'pass_on TERM' TERM
trap stop_all EXIT

# Background jobs of a script start with SIGINT ignored; these two must be
# stoppable by it like any foreground program.
relay_log="build/relay/relay.log"
mkdir -p build/relay
( umask 077; printf '%s\n' "$token" >build/relay/tokens )
( trap - INT QUIT
  exec build/relay_server/zorvane-relay --listen 127.0.0.1:8443 --cert build/dev-certs/localhost.pem \
    --key build/dev-certs/localhost.key --tokens build/relay/tokens --state build/relay/ports.json ) \
  >"$relay_log" 2>&1 &
relay_pid=$!

relay_listening() { ss -Hltn 'sport = :8443' | grep -q .; }
deadline=$((SECONDS + 30))
until relay_listening; do
  if ! kill -0 "$relay_pid" 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; then
    echo "the relay did not start (is port 8443 taken?):" >&2
    cat "$relay_log" >&2
    exit 1
  fi
  sleep 0.2
done

cat <<TEXT

Relay:        wss://localhost:8443 (certificate from build/dev-certs/ca.pem; log in $relay_log)
Access token: $token

  1. Open the control page (the window, or http://127.0.0.1:8765 without a display) and type the token.
  2. Server mode registers the devices adb lists as ready, following them as they come and go;
     the event log shows each one's remote port.
  3. Client mode: enter a remote port, then reach the device with
       adb -H 127.0.0.1 -P 5038 devices

Stop with Ctrl-C or by closing the window.

TEXT

( trap - INT QUIT; SSL_CERT_FILE="$top/build/dev-certs/ca.pem" exec build/zorvane ) &
app_pid=$!
# `wait` returns early when a signal is passed on; keep waiting until the
# application has really ended, then stop the relay with it.
status=0
while :; do
  status=0
  wait "$app_pid" || status=$?
  [ "$status" -gt 128 ] && kill -0 "$app_pid" 2>/dev/null && continue
  break
done
app_pid=""
exit "$status"
