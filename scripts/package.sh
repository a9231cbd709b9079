#!/usr/bin/env bash
# Builds the Debian packages of the daemons and dhctl for amd64 or armhf
# (cross-built) into build/packages/ and checks them with lintian (every tag,
# pedantic and informational ones included).
#
#   bash scripts/package.sh amd64|armhf [build-dir]
#
# Without build-dir the package-ARCH preset builds the programs (Release);
# with it, the programs of that build are packaged as they are (CI packages
# the builds it has already tested: default for amd64, armhf for armhf).
set -euo pipefail
cd "$(dirname "$0")/.."

arch=${1:-}
case "$arch" in
  amd64) bash scripts/install-deps.sh ;;
  armhf) bash scripts/install-deps.sh armhf ;;
  *) echo "usage: $0 amd64|armhf [build-dir]" >&2; exit 2 ;;
esac

build=${2:-}
if [ -z "$build" ]; then
  preset=package-$arch
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$(nproc)"
  build=build/$preset
fi
mkdir -p build/packages
rm -f build/packages/*_"$arch".deb
# The packages go to build/packages/ (CPACK_OUTPUT_FILE_PREFIX).
(cd "$build" && cpack -G DEB >/dev/null)

status=0
for deb in build/packages/*_"$arch".deb; do
  echo "== $deb"
  dpkg-deb -f "$deb" Package Version Architecture Depends
  dpkg-deb -c "$deb" | awk '{print "   " $6}'
  # Every tag shown, down to the pedantic ones; the overrides say why they stay.
  lintian --pedantic -I "$deb" || status=1
done
exit $status
