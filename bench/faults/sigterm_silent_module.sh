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

for run in $(seq 1 "$runs"); do
    dir=$(mktemp -d)
    lumo_port=$((19500 + run * 2))
    kesta_port=$((lumo_port + 1))
    DEVICE_HANDLERS_DIR=$dir "$emulator" --lumo-port $lumo_port --kesta-port $kesta_port \
        --control-socket "$dir/control" --console-state booted </dev/null >"$dir/emulator.log" 2>&1 &
    emulator_pid=$!
    for _ in $(seq 1 300); do
        curl -s -m 1 "http://127.0.0.1:$lumo_port/v1/health" >/dev/null && break
        sleep 0.1
    done
    lumo_pid=$(ss -ltnpH "sport = :$lumo_port" | grep -o 'pid=[0-9]*' | head -1 | cut -d= -f2)
    "$emulator" --control-socket "$dir/control" --send 'module silent' >/dev/null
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
    # The reset daemon would wait for its console check (a minute after its
    # start); a second SIGTERM makes the emulator kill what still runs.
    kill -TERM "$emulator_pid"
    sleep 1
    kill -TERM "$emulator_pid" 2>/dev/null
    wait "$emulator_pid" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$dir"
done
