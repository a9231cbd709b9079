#!/usr/bin/env bash
# Installs what is missing, builds the default preset and runs the whole test
# suite through CTest. Extra arguments go to ctest (e.g. -R platform).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
ctest --preset default -j "$(nproc)" "$@"
