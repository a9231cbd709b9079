#!/usr/bin/env bash
# Installs, upgrades, removes and purges the given packages (amd64, this
# machine's architecture) in a throw-away root, and checks what their
# maintainer scripts ask of systemd, udev and systemd-sysusers at each step.
#
#   bash tests/packaging/package_scripts_test.sh build/packages/*_amd64.deb
#
# dpkg --root runs the scripts chrooted into the root, which holds a shell and
# stand-ins for deb-systemd-helper, deb-systemd-invoke, systemctl,
# systemd-sysusers and udevadm that log their arguments to /calls, each line
# after the package whose script called (dpkg tells the scripts). The root has
# /run/systemd/system and /run/udev, as on a running system, and one device of
# each daemon (/dev/ttymxc4, /dev/cn9130-reset) but not the others. The
# upgrade installs the same packages again with a higher version. Needs root
# (chroot). First, the options the settings files in /etc/default document are
# checked against the programs.
set -euo pipefail

[ $# -gt 0 ] || { echo "usage: $0 PACKAGE.deb..." >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "$0: needs root (dpkg --root chroots into the test root)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# --- the root: a merged /usr with a shell and the stand-ins.
mkdir -p "$root"/usr/bin "$root"/usr/sbin "$root"/usr/lib "$root"/etc "$root"/tmp "$root"/dev \
  "$root"/run/systemd/system "$root"/run/udev \
  "$root"/var/lib/dpkg/info "$root"/var/lib/dpkg/updates "$root"/var/lib/dpkg/triggers
for d in bin sbin lib; do ln -s usr/$d "$root/$d"; done
touch "$root"/var/lib/dpkg/status "$root"/var/lib/dpkg/available
# The shell and the libraries it loads, at the same paths.
copy_with_libs() {
  local program=$1 lib
  cp -L "$program" "$root/usr/bin/"
  for lib in $(ldd "$program" | grep -o '/[^ ]*'); do
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
  done
}
copy_with_libs "$(command -v dash)"
ln -s dash "$root"/usr/bin/sh
for tool in deb-systemd-helper deb-systemd-invoke systemctl systemd-sysusers udevadm; do
  # shellcheck disable=SC2016 # expanded by the stand-in
  printf '#!/bin/sh\necho "$DPKG_MAINTSCRIPT_PACKAGE: ${0##*/} $*" >>/calls\n' >"$root/usr/bin/$tool"
  chmod 755 "$root/usr/bin/$tool"
done
: >"$root"/dev/ttymxc4
: >"$root"/dev/cn9130-reset

dpkg_root() {
  # Dependencies on the host's libraries are not in the root. dpkg looks for
  # ldconfig and start-stop-daemon, which the root has no use for.
  dpkg --root="$root" --force-depends --force-bad-path "$@" </dev/null >"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log" >&2; fail "dpkg $*"; }
}

# The calls the scripts made since the previous step.
calls=""
take_calls() {
  calls=$(cat "$root/calls" 2>/dev/null || true)
  rm -f "$root/calls"
}
# expect_call STEP LINE: the step made the call LINE (a whole line).
expect_call() {
  grep -qxF -- "$2" <<<"$calls" || fail "$1: no call '$2' in:"$'\n'"$calls"
}
refuse_call() {
  if grep -qF -- "$2" <<<"$calls"; then fail "$1: unexpected call '$2' in:"$'\n'"$calls"; fi
}
# expect_order STEP FIRST SECOND: FIRST was called before SECOND.
expect_order() {
  local a b
  a=$(grep -nxF -- "$2" <<<"$calls" | head -n1 | cut -d: -f1 || true)
  b=$(grep -nxF -- "$3" <<<"$calls" | head -n1 | cut -d: -f1 || true)
  if [ -z "$a" ] || [ -z "$b" ] || [ "$a" -ge "$b" ]; then fail "$1: '$2' not before '$3'"; fi
}

# The packages with a systemd service, and their devices (those of the
# udev rule the postinst triggers).
names=()
daemons=()
for deb in "$@"; do
  name=$(dpkg-deb -f "$deb" Package)
  names+=("$name")
  # (grep reads the whole listing: -q would end dpkg-deb with SIGPIPE.)
  if dpkg-deb -c "$deb" | grep "/$name\.service\$" >/dev/null; then daemons+=("$name"); fi
done
[ ${#daemons[@]} -gt 0 ] || { echo "$0: no package with a service among: ${names[*]}" >&2; exit 2; }
present_device() { case $1 in lumo-*) echo ttymxc4 ;; kesta-*) echo cn9130-reset ;; esac; }
absent_devices() { case $1 in lumo-*) echo LUMO_gpio ;; kesta-*) echo ttymxc3 ;; esac; }

# --- the settings files: each commented-out value, set, is an option the
# daemon takes (--version parses the whole command line first). The programs
# run on this machine's libraries.
for deb in "$@"; do
  p=$(dpkg-deb -f "$deb" Package)
  mkdir -p "$work/unpacked/$p"
  dpkg-deb -x "$deb" "$work/unpacked/$p"
  settings=$work/unpacked/$p/etc/default/$p
  [ -f "$settings" ] || continue
  program=$(find "$work/unpacked/$p/usr/bin" -type f | head -n1)
  options=()
  while IFS= read -r value; do options+=("$value"); done \
    < <(sed -n 's/^#\([A-Z_]*\)=\(--.*\)$/\2/p' "$settings")
  [ ${#options[@]} -gt 0 ] || fail "settings: no option in /etc/default/$p"
  "$program" "${options[@]}" --version >/dev/null 2>"$work/options.err" ||
    fail "settings: $p does not take ${options[*]}: $(cat "$work/options.err")"
done

# --- install
dpkg_root -i "$@"
take_calls
for p in "${daemons[@]}"; do
  unit=$p.service
  expect_call install "$p: systemd-sysusers device-handlers.conf"
  expect_call install "$p: deb-systemd-helper enable $unit"
  expect_call install "$p: deb-systemd-invoke start $unit"
  expect_order install "$p: systemd-sysusers device-handlers.conf" "$p: deb-systemd-helper enable $unit"
  expect_order install "$p: deb-systemd-helper enable $unit" "$p: deb-systemd-invoke start $unit"
  expect_order install "$p: udevadm control --reload-rules" "$p: deb-systemd-invoke start $unit"
  dev=$(present_device "$p")
  if [ -n "$dev" ]; then
    expect_call install "$p: udevadm trigger --action=change --settle --name-match=$dev"
  fi
  for dev in $(absent_devices "$p"); do
    refuse_call install "$p: udevadm trigger --action=change --settle --name-match=$dev"
  done
  refuse_call install "$p: deb-systemd-invoke restart $unit"
  [ -f "$root/etc/default/$p" ] || fail "install: /etc/default/$p missing"
  grep -qxF "/etc/default/$p" "$root/var/lib/dpkg/info/$p.conffiles" 2>/dev/null ||
    fail "install: /etc/default/$p is not a conffile"
  # Every setting is commented out: the file sets nothing.
  if grep -v '^#' "$root/etc/default/$p" | grep . >/dev/null; then
    fail "install: /etc/default/$p sets something"
  fi
done

# An operator changes a setting; the upgrade must keep it.
for p in "${daemons[@]}"; do echo "SAMPLE_INTERVAL=--sample-interval=10" >>"$root/etc/default/$p"; done

# --- upgrade: the same packages with a higher version (and dependencies
# between them following it).
upgraded=()
for deb in "$@"; do
  dir=$work/repack/$(basename "$deb" .deb)
  mkdir -p "$dir"
  dpkg-deb -R "$deb" "$dir"
  version=$(dpkg-deb -f "$deb" Version)
  sed -i -e "s/^Version: .*/Version: $version+1/" -e "s/(= $version)/(= $version+1)/g" \
    "$dir/DEBIAN/control"
  dpkg-deb -b "$dir" "$dir.deb" >/dev/null
  upgraded+=("$dir.deb")
done
dpkg_root -i "${upgraded[@]}"
take_calls
for p in "${daemons[@]}"; do
  unit=$p.service
  expect_call upgrade "$p: deb-systemd-invoke restart $unit"
  refuse_call upgrade "$p: deb-systemd-invoke start $unit"
  refuse_call upgrade "$p: deb-systemd-invoke stop $unit"
  expect_call upgrade "$p: systemd-sysusers device-handlers.conf"
  grep -qxF "SAMPLE_INTERVAL=--sample-interval=10" "$root/etc/default/$p" ||
    fail "upgrade: the change to /etc/default/$p is lost"
done

# --- remove: the services stop, the settings stay.
dpkg_root -r "${daemons[@]}"
take_calls
for p in "${daemons[@]}"; do
  unit=$p.service
  expect_call remove "$p: deb-systemd-invoke stop $unit"
  expect_call remove "$p: systemctl --system daemon-reload"
  refuse_call remove "$p: deb-systemd-helper purge $unit"
  [ -f "$root/etc/default/$p" ] || fail "remove: /etc/default/$p went"
  [ ! -e "$root/usr/lib/systemd/system/$unit" ] || fail "remove: $unit stayed"
done

# --- purge: the settings and the unit's enable state go.
dpkg_root -P "${daemons[@]}"
take_calls
for p in "${daemons[@]}"; do
  unit=$p.service
  expect_call purge "$p: deb-systemd-helper purge $unit"
  refuse_call purge "$p: deb-systemd-invoke"
  [ ! -e "$root/etc/default/$p" ] || fail "purge: /etc/default/$p stayed"
done

# --- install where systemd does not run (an image being built): the units
# are enabled for the next boot, nothing is started, udev is left alone.
rm -rf "$root"/run/systemd "$root"/run/udev
dpkg_root -i "$@"
take_calls
for p in "${daemons[@]}"; do
  unit=$p.service
  expect_call "install without systemd" "$p: deb-systemd-helper enable $unit"
  expect_call "install without systemd" "$p: systemd-sysusers device-handlers.conf"
  refuse_call "install without systemd" "$p: deb-systemd-invoke"
  refuse_call "install without systemd" "$p: systemctl"
  refuse_call "install without systemd" "$p: udevadm"
done

if [ "$failures" -ne 0 ]; then
  echo "package scripts: $failures failure(s)" >&2
  exit 1
fi
echo "package scripts: install, upgrade, remove, purge of ${daemons[*]} as expected"
