#!/usr/bin/env bash
# Checks the .deb files that scripts/package.sh wrote: what each installs,
# the relay's conffile, service unit and configuration, the application's
# desktop entry and icon, lintian's verdict (errors fail, warnings are
# shown), that apt could install both here (simulated: nothing changes), and
# the two-machine set-up done with the packaged binaries alone.
# Usage: tests/package/check_packages.sh [DIST_DIR [TEST_BUILD_DIR]]
#   (defaults: dist, build-test). The set-up runs the test build's namespace
#   fixtures (as root) with the two programs taken from the packages.
set -uo pipefail
dist="${1:-dist}"
test_build="${2:-build-test}"
arch="$(dpkg --print-architecture)"
relay_deb="$(ls "$dist"/zorvane-relay_*_"$arch".deb 2>/dev/null | head -n1)"
app_deb="$(ls "$dist"/zorvane_*_"$arch".deb 2>/dev/null | head -n1)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
expect() {  # expect DESCRIPTION COMMAND...
  local what="$1"; shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

if [ -z "$relay_deb" ] || [ -z "$app_deb" ]; then
  echo "FAIL: no packages for $arch in $dist (run scripts/package.sh)"
  exit 1
fi
dpkg-deb -x "$relay_deb" "$work/relay" && dpkg-deb -e "$relay_deb" "$work/relay-control"
dpkg-deb -x "$app_deb" "$work/app" && dpkg-deb -e "$app_deb" "$work/app-control"

# What each package installs.
for path in usr/bin/zorvane-relay etc/zorvane-relay/relay.conf lib/systemd/system/zorvane-relay.service \
            usr/share/man/man1/zorvane-relay.1.gz usr/share/doc/zorvane-relay/copyright \
            usr/share/doc/zorvane-relay/changelog.gz; do
  expect "relay package has /$path" test -f "$work/relay/$path"
done
for path in usr/bin/zorvane usr/share/applications/dev.zorvane.Client.desktop \
            usr/share/icons/hicolor/32x32/apps/dev.zorvane.Client.png usr/share/man/man1/zorvane.1.gz \
            usr/share/doc/zorvane/copyright usr/share/doc/zorvane/changelog.gz; do
  expect "application package has /$path" test -f "$work/app/$path"
done
expect "relay binary is executable" test -x "$work/relay/usr/bin/zorvane-relay"
expect "application binary is executable" test -x "$work/app/usr/bin/zorvane"
expect "the relay package holds no application files" \
  bash -c "! dpkg-deb -c '$relay_deb' | grep -q -e 'bin/zorvane\$' -e applications/"
for deb in "$relay_deb" "$app_deb"; do
  owners="$(dpkg-deb -c "$deb" | awk '{print $2}' | sort -u)"
  expect "every file of $(basename "$deb") belongs to root" test "$owners" = root/root
done

# Control data.
expect "relay.conf is a conffile, and the only one" \
  test "$(cat "$work/relay-control/conffiles")" = /etc/zorvane-relay/relay.conf
expect "relay depends on adduser (its postinst makes its user)" \
  grep -Eq '^Depends:.*(^|, |: )adduser(,|$| )' "$work/relay-control/control"
expect "relay depends on the TLS library it links" grep -Eq '^Depends:.*libssl3' "$work/relay-control/control"
expect "relay postinst makes a system user" grep -Eq 'adduser --system .*zorvane-relay' "$work/relay-control/postinst"
expect "application depends on WebKitGTK" grep -Eq '^Depends:.*libwebkit2gtk-4\.1' "$work/app-control/control"
for pkg in relay app; do
  expect "$pkg md5sums match the files" bash -c "cd '$work/$pkg' && md5sum --quiet -c '$work/$pkg-control/md5sums'"
done

# The service unit: the directives that make it what it is, each exactly.
unit="$work/relay/lib/systemd/system/zorvane-relay.service"
for line in 'ExecStart=/usr/bin/zorvane-relay --config /etc/zorvane-relay/relay.conf' \
            'ExecReload=/bin/kill -HUP $MAINPID' 'User=zorvane-relay' 'StateDirectory=zorvane-relay' \
            'ProtectSystem=strict' 'PrivateTmp=yes' 'NoNewPrivileges=yes' \
            'AmbientCapabilities=CAP_NET_BIND_SERVICE' 'CapabilityBoundingSet=CAP_NET_BIND_SERVICE' \
            'WantedBy=multi-user.target'; do
  expect "unit has '$line'" grep -qxF "$line" "$unit"
done
expect "unit grants no other capability" \
  bash -c "! grep -E '^(AmbientCapabilities|CapabilityBoundingSet)=' '$unit' | grep -v '=CAP_NET_BIND_SERVICE\$'"
expect "unit does not make a user per start (the key's group must stay the same)" \
  bash -c "! grep -qx 'DynamicUser=yes' '$unit'"
if command -v systemd-analyze >/dev/null; then
  # Without systemd running here, verify also complains about missing units
  # and binaries; what matters is that every directive parses.
  verify="$(systemd-analyze verify "$unit" 2>&1)"
  expect "systemd parses every directive of the unit" \
    bash -c "! grep -Ei 'unknown (key|section)|failed to parse|invalid' <<<\"\$1\"" _ "$verify"
fi

# The configuration file: what it sets, and the limits it shows.
conf="$work/relay/etc/zorvane-relay/relay.conf"
for line in 'listen = 0.0.0.0:443' 'cert = /etc/zorvane-relay/cert.pem' 'key = /etc/zorvane-relay/key.pem' \
            'tokens = /etc/zorvane-relay/tokens' 'state = /var/lib/zorvane-relay/ports.json' \
            '# ports-per-token = 1000' '# port-idle-days = 30' '# idle-ping-seconds = 30' '# carry-ping-seconds = 15' \
            '# connections-per-address = 2048' '# token-failures = 10'; do
  expect "relay.conf has '$line'" grep -qxF "$line" "$conf"
done
expect "the state file lies in the unit's state directory" \
  grep -qx 'state = /var/lib/zorvane-relay/[^/]*' "$conf"

# The packaged binary against its own configuration file.
relay_bin="$work/relay/usr/bin/zorvane-relay"
help="$("$relay_bin" --help 2>&1)"
expect "packaged relay runs and prints its options" grep -q -- '--tokens' <<<"$help"
if grep -q -- '--config' <<<"$help"; then
  names="$(sed -n 's/^#\? *\([a-z-]*\) = .*/\1/p' "$conf")"
  for name in $names; do
    expect "relay.conf name '$name' is an option of the relay" grep -q -- "--$name" <<<"$help"
  done
  # The packaged file, pointed at files of this test, passes the relay's own check.
  certs="$work/certs"
  bash "$(dirname "$0")/../../scripts/make-dev-certs.sh" "$certs" >/dev/null 2>&1
  echo "package-test-token" >"$work/tokens"
  sed -e "s|^cert = .*|cert = $certs/localhost.pem|" -e "s|^key = .*|key = $certs/localhost.key|" \
      -e "s|^tokens = .*|tokens = $work/tokens|" -e "s|^state = .*|state = $work/ports.json|" \
      -e "s|^listen = .*|listen = 127.0.0.1:0|" "$conf" >"$work/relay.conf"
  check_out="$("$relay_bin" --config "$work/relay.conf" --check 2>&1)"
  expect "the packaged configuration passes --check ($check_out)" \
    test "$(head -n1 <<<"$check_out")" = "configuration ok"
  expect "--check names the certificate's pin" \
    grep -Eqx 'certificate pin: sha256:[0-9a-f]{64}' <<<"$check_out"
else
  echo "skipped: the relay has no --config yet, so relay.conf is not checked against it"
fi

# The desktop entry and its icon.
desktop="$work/app/usr/share/applications/dev.zorvane.Client.desktop"
expect "desktop entry starts the packaged binary" grep -qx 'Exec=zorvane' "$desktop"
icon_name="$(sed -n 's/^Icon=//p' "$desktop")"
icon="$work/app/usr/share/icons/hicolor/32x32/apps/$icon_name.png"
expect "desktop entry's icon is in the package" test -f "$icon"
expect "the icon is a 32x32 PNG, as its folder says" \
  python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24); sys.exit(not(d[:8]==b"\x89PNG\r\n\x1a\n" and struct.unpack(">II",d[16:24])==(32,32)))' "$icon"
if command -v desktop-file-validate >/dev/null; then
  expect "desktop-file-validate accepts the entry" desktop-file-validate "$desktop"
fi

# lintian: errors fail, everything else is shown.
lintian_out="$(lintian --fail-on error "$relay_deb" "$app_deb" 2>&1)"
lintian_status=$?
[ -n "$lintian_out" ] && printf '%s\n' "$lintian_out" | grep -v 'running with root privileges'
expect "lintian reports no errors" test "$lintian_status" -eq 0

# apt could install both (simulated: nothing on this machine changes).
apt_out="$(apt-get install --simulate --no-install-recommends "$(realpath "$relay_deb")" "$(realpath "$app_deb")" 2>&1)"
expect "apt-get install --simulate of both packages succeeds" test $? -eq 0
expect "apt would configure both packages" \
  bash -c "grep -q '^Conf zorvane-relay ' <<<\"\$1\" && grep -q '^Conf zorvane ' <<<\"\$1\"" _ "$apt_out"

# Set-up as the README gives it, from the extracted binaries alone: the
# relay's --init, its invite pasted into the application on both machines
# (each with an empty system trust store, the build naming another relay),
# and a device of one machine answering `adb shell echo` on the other,
# through 5038 and through the user's own adb.
flow_tests="$test_build/tests/integration_tests"
if [ -x "$flow_tests" ]; then
  flow_out="$(ZORVANE_PACKAGED_APP="$work/app/usr/bin/zorvane" \
              ZORVANE_PACKAGED_RELAY="$work/relay/usr/bin/zorvane-relay" \
              "$flow_tests" --gtest_filter='OwnRelay.*' 2>&1)"
  flow_status=$?
  [ "$flow_status" -eq 0 ] || printf '%s\n' "$flow_out" | tail -n 60
  expect "two machines share a device through the packaged relay and application" test "$flow_status" -eq 0
  expect "the set-up ran both of its cases" grep -q '\[  PASSED  \] 2 tests' <<<"$flow_out"
else
  fail "no $flow_tests to run the two-machine set-up with (build the tests first)"
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures package checks failed"
  exit 1
fi
echo "all package checks passed"
