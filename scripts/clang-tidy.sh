#!/usr/bin/env bash
# Runs clang-tidy (the checks in .clang-tidy) over the sources of the
# daemons, dhctl and their libraries, with the compile commands of a build
# (default: build/default, which scripts/test.sh makes). Exits non-zero on
# any warning.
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

# The product's translation units; tests, benchmarks, test beds and fuzz
# targets are left out.
sources="^$(pwd)/(platform|framework|uartlib|calibration-file-readwriter|lumo-device|lumo-device-handler|kesta-device-handler|dhctl)/.*\\.cc\$"
# The compile commands are gcc's; clang warns where gcc does not about
# RapidJSON's iterator comparisons (see the main CMakeLists.txt).
"$runner" -quiet -p "$build" -j "$(nproc)" \
  -extra-arg=-Wno-ambiguous-reversed-operator -extra-arg=-Wno-unknown-warning-option \
  "$sources"
