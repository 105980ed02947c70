#!/usr/bin/env bash
# The relay base is checked when the build is configured: good values pass,
# anything with a path, a slash, another scheme or a bad port is refused with a
# message that says what is expected.
set -u
here="$(cd "$(dirname "$0")" && pwd)"
fail=0
check() {
  local expect="$1" value="$2" out
  if out=$(cmake -DVALUE="$value" -P "$here/check_relay_base.cmake" 2>&1); then got=ok; else got=refused; fi
  if [ "$got" != "$expect" ]; then
    echo "FAIL: '$value' was $got, expected $expect"; fail=1
  elif [ "$got" = refused ] && ! tr -s ' \n' '  ' <<<"$out" | grep -q 'wss://host or wss://host:port\|port must be'; then
    echo "FAIL: '$value' refused without a clear message: $out"; fail=1
  fi
}
for v in wss://localhost:8443 wss://relay.example.net wss://relay-1.example.net:443 wss://127.0.0.1:9 "wss://[::1]:8443"; do
  check ok "$v"
done
for v in "" ws://localhost https://relay.example.net wss:// wss://host/ wss://host/path wss://host:8443/ \
         "wss://host?x=1" wss://host:0 wss://host:65536 wss://host:08443 "wss://ho st" wss://host:port wss://-host; do
  check refused "$v"
done
[ $fail = 0 ] && echo "relay base checks passed"
exit $fail
