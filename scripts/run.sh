#!/usr/bin/env bash
# Installs what is missing, builds the default preset and runs the main job:
# both daemons, unmodified, on the board emulator (amplifier daemon on port
# 9500, reset daemon on 9501). Type control commands (help) on standard input;
# stop with Ctrl-C or "quit".
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset default >/dev/null
# Only what runs here: both daemons, dhctl, the board emulator and its
# preload library (the test suites and benchmarks are built by test.sh).
cmake --build --preset default -j "$(nproc)" --target \
  lumo_device_handler kesta_device_handler dhctl board_emulator tty_fionbio_preload

bin=build/default
cat <<MSG

Starting the board emulator with both daemons. Their web consoles:
  http://127.0.0.1:9500/ (amplifier) and http://127.0.0.1:9501/ (reset)
Try, from another terminal:
  $bin/dhctl/dhctl --port 9500 ls
  $bin/dhctl/dhctl --port 9500 watch --timestamps alarms/lossOfSignal/severity
  $bin/dhctl/dhctl --port 9501 get data/reset
  curl http://127.0.0.1:9500/v1/nodes/data/caseTemperature
  curl -X PUT --data 17.5 http://127.0.0.1:9500/v1/nodes/config/gain
  $bin/board-emulator/board_emulator --send 'input-power dark'   # raises loss of signal
  $bin/board-emulator/board_emulator --send 'input-power -10'    # clears it
  curl -X PUT --data true http://127.0.0.1:9501/v1/nodes/command/reset
  curl http://127.0.0.1:9500/metrics

MSG
exec "$bin/board-emulator/board_emulator" "$@"
