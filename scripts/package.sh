#!/usr/bin/env bash
# Builds the two Debian packages into dist/: zorvane-relay (the relay as a
# systemd service, with its configuration file and manual page) and zorvane
# (the application, its desktop entry and icon).
#
# Usage: bash scripts/package.sh [cmake arguments...]
# One application package serves every relay: the user pastes the relay's
# invite into its page. Until then it uses the relay its build names (the
# development relay, wss://localhost:8443, unless -DZORVANE_RELAY_BASE says
# otherwise).
#
# Release build in build-package/ (ZORVANE_PACKAGE_BUILD to change it); ccache
# makes it cheap after any other release build. DEB_MAINTAINER sets the
# packages' maintainer.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"

bash scripts/install-deps.sh --package

build="${ZORVANE_PACKAGE_BUILD:-build-package}"
bash scripts/configure.sh "$build" release "$@"
cmake --build "$build" -j2 --target zorvane zorvane-relay

version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
arch="$(dpkg --print-architecture)"
maintainer="${DEB_MAINTAINER:-Zorvane developers <packages@zorvane.example>}"
# Dates from the commit, so that the same commit gives the same packages.
commit="$(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
export SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}"
date_rfc="$(date -u -R -d "@$SOURCE_DATE_EPOCH")"
year="$(date -u +%Y -d "@$SOURCE_DATE_EPOCH")"

stage="$build/package-stage"
rm -rf "$stage"
DESTDIR="$top/$stage/install" cmake --install "$build" --prefix /usr >/dev/null
installed="$stage/install"
umask 022

# A package's tree: its own files, then what every Debian package carries.
new_tree() {
  local name="$1"
  local root="$stage/$name"
  mkdir -p "$root/DEBIAN" "$root/usr/share/doc/$name"
  sed "s/@YEAR@/$year/" packaging/copyright >"$root/usr/share/doc/$name/copyright"
  sed -e "s/@VERSION@/$version/" -e "s/@COMMIT@/$commit/" -e "s/@MAINTAINER@/$maintainer/" \
      -e "s/@DATE@/$date_rfc/" packaging/changelog.in | gzip -9n >"$root/usr/share/doc/$name/changelog.gz"
  echo "$root"
}

put_binary() {  # stripped: the packages carry no debugging symbols
  install -D -m 0755 "$1" "$2"
  strip --strip-unneeded --remove-section=.comment --remove-section=.note "$2"
}

# The shared libraries a binary links, as Debian names their packages.
library_depends() {
  local work="$stage/shlibs"
  mkdir -p "$work/debian"
  printf 'Source: zorvane\n\nPackage: zorvane\nArchitecture: any\n' >"$work/debian/control"
  local depends
  depends="$(cd "$work" && dpkg-shlibdeps -O "$top/$1" | sed -n 's/^shlibs:Depends=//p')"
  [ -n "$depends" ] || { echo "dpkg-shlibdeps found no libraries for $1" >&2; exit 1; }
  echo "$depends"
}

finish() {
  local name="$1" root="$2" control="$3" shlibs="$4"
  local size
  size="$(du -sk --exclude=DEBIAN "$root" | cut -f1)"
  sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@MAINTAINER@/$maintainer/" \
      -e "s/@SIZE@/$size/" -e "s/@SHLIBS@/$shlibs/" "$control" >"$root/DEBIAN/control"
  (cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum) \
    >"$root/DEBIAN/md5sums"
  find "$root" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  mkdir -p dist
  rm -f "dist/${name}_"*"_$arch.deb"
  dpkg-deb --root-owner-group -Zxz --build "$root" "dist/${name}_${version}_$arch.deb" >/dev/null
  echo "dist/${name}_${version}_$arch.deb"
}

# The relay.
relay="$(new_tree zorvane-relay)"
put_binary "$installed/usr/bin/zorvane-relay" "$relay/usr/bin/zorvane-relay"
install -D -m 0644 packaging/relay/relay.conf "$relay/etc/zorvane-relay/relay.conf"
install -D -m 0644 packaging/relay/zorvane-relay.service "$relay/lib/systemd/system/zorvane-relay.service"
install -m 0755 packaging/relay/postinst packaging/relay/prerm packaging/relay/postrm "$relay/DEBIAN/"
echo /etc/zorvane-relay/relay.conf >"$relay/DEBIAN/conffiles"
# The manual page is the relay's own --help, so the two always agree.
mkdir -p "$relay/usr/share/man/man1"
help2man --no-info --version-string="$version" --section=1 \
  --name="relay between shared Android devices and remote adb users" \
  "$relay/usr/bin/zorvane-relay" | gzip -9n >"$relay/usr/share/man/man1/zorvane-relay.1.gz"
finish zorvane-relay "$relay" packaging/relay/control.in "$(library_depends "$relay/usr/bin/zorvane-relay")"

# The application.
app="$(new_tree zorvane)"
put_binary "$installed/usr/bin/zorvane" "$app/usr/bin/zorvane"
(cd "$installed" && find usr/share/applications usr/share/icons -type f) | while read -r file; do
  install -D -m 0644 "$installed/$file" "$app/$file"
done
install -D -m 0644 packaging/app/zorvane.1 "$app/usr/share/man/man1/zorvane.1"
gzip -9n "$app/usr/share/man/man1/zorvane.1"
finish zorvane "$app" packaging/app/control.in "$(library_depends "$app/usr/bin/zorvane")"
