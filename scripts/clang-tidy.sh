#!/usr/bin/env bash
# Runs clang-tidy (the checks in .clang-tidy) over the sources of the
# daemons, dhctl and their libraries, the board emulator, the test beds, the
# tests and the benchmarks, with the compile commands of a build (default:
# build/default, which scripts/test.sh makes). Exits non-zero on any warning.
#
#   bash scripts/clang-tidy.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/default}
if [ ! -f "$build/compile_commands.json" ]; then
  echo "no $build/compile_commands.json: build that preset first" >&2
  exit 2
fi
runner=$(command -v run-clang-tidy || command -v run-clang-tidy-14 || true)
if [ -z "$runner" ]; then
  echo "run-clang-tidy not found: bash scripts/install-deps.sh" >&2
  exit 2
fi

# Every translation unit of the build but the soak bench's (bench/soak/, not
# cleaned up yet). The fuzz targets are not in this build: they need the fuzz
# preset's compile commands (clang, libFuzzer).
sources="^$(pwd)/(common|platform|api-server|framework|uartlib|calibration-file-readwriter|lumo-device|lumo-device-handler|kesta-device-handler|dhctl|board-emulator|testbed|tests|bench(?!/soak/))/.*\\.cc\$"
# The compile commands are gcc's; clang warns where gcc does not about
# RapidJSON's iterator comparisons (see the main CMakeLists.txt).
"$runner" -quiet -p "$build" -j "$(nproc)" \
  -extra-arg=-Wno-ambiguous-reversed-operator -extra-arg=-Wno-unknown-warning-option \
  "$sources"
