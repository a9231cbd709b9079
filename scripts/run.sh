#!/usr/bin/env bash
# Installs what is missing, builds the default preset and runs the main job:
# both daemons, unmodified, on the board emulator (amplifier daemon on port
# 9500, reset daemon on 9501). Type control commands (help) on standard input;
# stop with Ctrl-C or "quit".
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"

bin=build/default
cat <<MSG

Starting the board emulator with both daemons. Try, from another terminal:
  $bin/dhctl/dhctl --port 9500 ls
  $bin/dhctl/dhctl --port 9500 watch alarms/lossOfSignal/severity
  curl http://127.0.0.1:9500/v1/nodes/data/caseTemperature
  curl -X PUT --data 17.5 http://127.0.0.1:9500/v1/nodes/config/gain
  $bin/board-emulator/board_emulator --send 'input-power dark'   # raises loss of signal
  $bin/board-emulator/board_emulator --send 'input-power -10'    # clears it
  curl -X PUT --data true http://127.0.0.1:9501/v1/nodes/command/reset

MSG
exec "$bin/board-emulator/board_emulator" "$@"
