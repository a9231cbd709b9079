#!/usr/bin/env bash
# Installs what is missing, builds the default preset and runs the main job:
# the amplifier daemon on port 9500 with the dummy module (no hardware
# needed). Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"

bin=build/default
if [ -x "$bin/lumo-device-handler/lumo_device_handler" ]; then
  echo "Starting lumo_device_handler -m dummy on port 9500. Try:"
  echo "  $bin/dhctl/dhctl --port 9500 ls"
  echo "  curl http://127.0.0.1:9500/v1/nodes/data/gain"
  exec "$bin/lumo-device-handler/lumo_device_handler" -m dummy -p 9500
fi
echo "Build finished; no daemon is built yet. Running the test suite instead."
exec ctest --preset default -j "$(nproc)"
