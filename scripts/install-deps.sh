#!/usr/bin/env bash
# Installs every build and test dependency from Debian 12 packages, and the
# charting library the web console embeds (uPlot, pinned by version and
# checksum; see DH_UPLOT_DIR in api-server/CMakeLists.txt).
# Idempotent: does nothing when everything is already there.
#
#   bash scripts/install-deps.sh          # native (amd64) build, tests, packages
#   bash scripts/install-deps.sh armhf    # the above, plus the 32-bit ARM cross
#                                         # build and qemu to run its tests
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libboost1.81-dev libboost-log1.81-dev libboost-program-options1.81-dev
  libboost-system1.81-dev libboost-url1.81-dev
  rapidjson-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  umockdev libumockdev-dev libglib2.0-dev
  clang-format curl
  # fuzz targets (clang's libFuzzer) and the static analysis
  clang clang-tidy libclang-rt-14-dev
  # packages and units: building and checking them
  dpkg-dev file lintian systemd
  # the metrics format checker (promtool)
  prometheus
  # the web console's browser tests
  chromium chromium-driver python3-selenium
)

# uPlot: the npm package's tarball, checked against its pinned SHA-256 (npm
# integrity sha512-KIMVnG68zvu5XXUbC4LQEPnhwOxBuLyW1AHtpm6IKTXImkbLgkMy+jabjLgSLMasNuGGzQm/ep3tOkyTxpiQIw==);
# its script, style sheet and licence are kept in a folder of their own,
# complete once its stamp (the checksum) is there.
uplot_version=1.6.32
uplot_sha256=4b8a8191e425658e3ea8c8c1314b0fc679c861ee3a1af2b20c7b16ba50b5133d
uplot_files=(package/dist/uPlot.iife.min.js package/dist/uPlot.min.css package/LICENSE)
uplot_dir=${DH_JS_DIR:-/opt/device-handlers-js}/uplot-$uplot_version

# armhf: the cross compiler, qemu user-mode emulation and the armhf libraries
# that can be installed beside the amd64 ones (multiarch).
armhf_packages=(
  g++-arm-linux-gnueabihf qemu-user
  libboost1.81-dev:armhf libboost-program-options1.81-dev:armhf
  libboost-system1.81-dev:armhf libboost-filesystem1.81-dev:armhf
  libboost-regex1.81-dev:armhf libboost-thread1.81-dev:armhf
  libboost-date-time1.81-dev:armhf libboost-atomic1.81-dev:armhf
  libboost-chrono1.81-dev:armhf libboost-url1.81-dev:armhf
  libfmt-dev:armhf libgtest-dev:armhf libgmock-dev:armhf
  libumockdev0:armhf libglib2.0-dev:armhf
)
# These armhf packages conflict with their amd64 twins (not Multi-Arch: same;
# umockdev:armhf brings the preload library), so they are unpacked into a folder of their own, which the armhf toolchain
# file (cmake/toolchain-armhf.cmake) and cmake/armhf-run use.
armhf_overlay_packages=(
  libboost-log1.81.0:armhf libboost-log1.81-dev:armhf
  libumockdev0:armhf libumockdev-dev:armhf umockdev:armhf
)
armhf_overlay=${DH_ARMHF_OVERLAY:-/opt/device-handlers-armhf}

want_armhf=0
case "${1:-}" in
  "") ;;
  armhf) want_armhf=1 ;;
  *) echo "usage: $0 [armhf]" >&2; exit 2 ;;
esac

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
need_arch=0
need_overlay=0
need_uplot=0
if [ "$(cat "$uplot_dir/.stamp" 2>/dev/null)" != "$uplot_sha256" ]; then
  need_uplot=1
  # Debian's npm, unless an npm is there already (from another package).
  command -v npm >/dev/null || missing+=(npm)
fi
if [ $want_armhf -eq 1 ]; then
  dpkg --print-foreign-architectures | grep -qx armhf || need_arch=1
  for p in "${armhf_packages[@]}"; do
    installed "$p" || missing+=("$p")
  done
  # The overlay is complete once each package's stamp is there.
  for p in "${armhf_overlay_packages[@]}"; do
    [ -f "$armhf_overlay/.stamps/${p%%:*}" ] || need_overlay=1
  done
fi

if [ ${#missing[@]} -eq 0 ] && [ $need_arch -eq 0 ] && [ $need_overlay -eq 0 ] &&
  [ $need_uplot -eq 0 ]; then
  exit 0
fi

if [ ${#missing[@]} -gt 0 ] || [ $need_arch -eq 1 ] || [ $need_overlay -eq 1 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]}; run this script as root" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  [ $need_arch -eq 1 ] && dpkg --add-architecture armhf
  apt-get update -q
  if [ ${#missing[@]} -gt 0 ]; then
    apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
fi

if [ $need_overlay -eq 1 ]; then
  work=$(mktemp -d)
  chmod 755 "$work"  # apt-get download runs as _apt
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && apt-get download -q "${armhf_overlay_packages[@]}")
  rm -rf "$armhf_overlay"
  mkdir -p "$armhf_overlay/.stamps"
  for p in "${armhf_overlay_packages[@]}"; do
    dpkg-deb -x "$work/${p%%:*}"_*_armhf.deb "$armhf_overlay"
    touch "$armhf_overlay/.stamps/${p%%:*}"
  done
  # Boost's package files look for their shared helpers beside them.
  ln -sf /usr/lib/arm-linux-gnueabihf/cmake/BoostDetectToolset-*.cmake \
    "$armhf_overlay/usr/lib/arm-linux-gnueabihf/cmake/"
  # umockdev's pkg-config file names the system's prefix: point it here.
  sed -i "s|^prefix=.*|prefix=$armhf_overlay/usr|" \
    "$armhf_overlay/usr/lib/arm-linux-gnueabihf/pkgconfig/umockdev-1.0.pc"
fi

if [ $need_uplot -eq 1 ]; then
  (
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    cd "$work"
    tarball=$(npm pack --silent --ignore-scripts "uplot@$uplot_version")
    actual=$(sha256sum "$tarball" | cut -d' ' -f1)
    if [ "$actual" != "$uplot_sha256" ]; then
      echo "uplot@$uplot_version: tarball $tarball has SHA-256 $actual, expected" \
        "$uplot_sha256: refusing it" >&2
      exit 1
    fi
    tar -xzf "$tarball" "${uplot_files[@]}"
    rm -rf "$uplot_dir"
    mkdir -p "$uplot_dir"
    for f in "${uplot_files[@]}"; do
      install -m 644 "$f" "$uplot_dir/"
    done
    echo "$uplot_sha256" >"$uplot_dir/.stamp"
  )
  echo "uPlot $uplot_version installed in $uplot_dir"
fi
