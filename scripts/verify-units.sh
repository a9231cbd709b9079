#!/usr/bin/env bash
# Installs the given amd64 packages, checks their systemd units with
# `systemd-analyze verify` (which needs the programs they start in place) and
# purges the packages again, unless they were installed before.
#
#   bash scripts/verify-units.sh build/packages/*_amd64.deb
set -euo pipefail

[ $# -gt 0 ] || { echo "usage: $0 PACKAGE.deb..." >&2; exit 2; }
names=()
for deb in "$@"; do names+=("$(dpkg-deb -f "$deb" Package)"); done
preinstalled=()
for n in "${names[@]}"; do
  if dpkg-query -W -f='${Status}' "$n" 2>/dev/null | grep -q 'install ok installed'; then
    preinstalled+=("$n")
  fi
done

dpkg -i "$@" >/dev/null
cleanup() {
  # Purged: their settings in /etc/default and the units' enable state go too.
  if [ ${#preinstalled[@]} -eq 0 ]; then dpkg -P "${names[@]}" >/dev/null; fi
}
trap cleanup EXIT

units=()
for deb in "$@"; do
  while read -r unit; do units+=("$unit"); done \
    < <(dpkg -L "$(dpkg-deb -f "$deb" Package)" | grep '\.service$' || true)
done
echo "verifying: ${units[*]}"
systemd-analyze verify "${units[@]}"
echo "units verified"
