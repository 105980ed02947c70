#!/usr/bin/env bash
# Closing the window the way a window manager does ends the program at once
# with status 0, while server mode is registered with the relay and client
# mode listens on 127.0.0.1:5038: nothing is stopped or waited for first.
source "$(dirname "$0")/common.bash" "$@"

start_x_server
install_fake_adb

token="$(openssl rand -hex 16)"
# The relay joins client connections to this port; nothing needs to answer
# there, since this test opens no ADB connection.
target_port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
"$RELAY_BIN" --cert "$CERTS_DIR/localhost.pem" --key "$CERTS_DIR/localhost.key" \
  --token "$token" --port 8443 --target "127.0.0.1:$target_port" >"$work/relay.log" 2>&1 &
started_pids+=("$!")
wait_for 30 port_listening 8443 || fail "the relay did not start: $(cat "$work/relay.log")"

start_app
wait_for_window
wait_for 60 page_answers || fail "the control server does not answer"

post_action /api/start-server "{\"token\":\"$token\"}" >"$work/page.html" || fail "start-server request failed"
grep -q '服务端运行中' "$work/page.html" || fail "server mode did not start"
registered() { curl -sf --max-time 5 http://127.0.0.1:8765/ | grep -q 'FAKE0001: 远程端口 '; }
wait_for 60 registered || fail "the device was never registered with the relay"

post_action /api/start-client "{\"token\":\"$token\",\"port\":22000}" >"$work/page.html" \
  || fail "start-client request failed"
grep -q '客户端模式启动，远端端口 22000，本机 127.0.0.1:5038' "$work/page.html" || fail "client mode did not start"
port_listening 5038 || fail "nothing listens on 127.0.0.1:5038"

xprop -id "$window_id" WM_PROTOCOLS | grep -q WM_DELETE_WINDOW || fail "the window does not take WM_DELETE_WINDOW"
python3 "$HERE/send_wm_delete.py" "$window_id"
expect_app_exit 0

# WebKit's helper processes inherit the program's listening sockets and end a
# moment after it; once they have, nothing may hold the two addresses.
for port in 5038 8765; do
  port_free() { ! port_listening "$port"; }
  wait_for 10 port_free || fail "127.0.0.1:$port still listens after the program ended: $(ss -Hltnp "sport = :$port")"
done
grep -q 'local ui error:' "$work/app.err" && fail "the control server reported an error"
echo PASS
