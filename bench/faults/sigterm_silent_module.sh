#!/bin/bash
# Time from SIGTERM to exit of the amplifier daemon on the emulated board
# while its module is silent, with and without clients waiting on the serial
# line. Bounded: a few runs of at most about a minute each.
#
#   bash bench/faults/sigterm_silent_module.sh [build-dir] [runs] [clients]
#
# Each run starts board_emulator on its own ports and socket folder, waits
# until the amplifier daemon serves, silences the module, starts `clients`
# concurrent reads of data/gain (and one of data/pin/reset, timed), waits
# `SETTLE` seconds so that exchanges are under way, then sends SIGTERM to the
# amplifier daemon alone and measures until its process is gone.
set -u
build=${1:-build/default}
runs=${2:-3}
clients=${3:-5}
settle=${SETTLE:-3}
emulator=$build/board-emulator/board_emulator
. "$(dirname "$0")/silent_board.sh"

for run in $(seq 1 "$runs"); do
    lumo_port=$((19500 + run * 2))
    start_silent_board "$emulator" "$lumo_port"
    for _ in $(seq 1 "$clients"); do
        curl -s -m 70 -o /dev/null "http://127.0.0.1:$lumo_port/v1/nodes/data/gain" &
    done
    sleep "$settle"
    pin=$(curl -s -m 70 -o /dev/null -w '%{http_code} %{time_total}' \
        "http://127.0.0.1:$lumo_port/v1/nodes/data/pin/reset")
    start=$(date +%s.%N)
    kill -TERM "$lumo_pid"
    while [ -e "/proc/$lumo_pid" ]; do sleep 0.05; done
    end=$(date +%s.%N)
    printf 'run %d: clients %d, pin read %s s, SIGTERM to exit %.2f s\n' "$run" "$clients" \
        "$pin" "$(echo "$end - $start" | bc)"
    stop_board
    wait 2>/dev/null
done
