#!/bin/bash
# Latency of reads that do not use the serial line while the module is
# silent and clients keep reading serial-backed nodes. Bounded: one run of
# about DURATION seconds plus the daemon's stop.
#
#   bash bench/faults/latency_silent_module.sh [build-dir] [clients] [samples]
#
# Starts board_emulator on its own ports and socket folder, silences the
# module, starts `clients` loops that each read one of several serial-backed
# nodes over and over (curl, 70-s limit per read), then times `samples` reads
# of data/pin/reset and of /v1/health, one after the other, and prints the
# median, p99 and maximum of each, and the time from SIGTERM to the exit of
# the amplifier daemon with all those clients still waiting.
set -u
build=${1:-build/default}
clients=${2:-20}
samples=${3:-200}
emulator=$build/board-emulator/board_emulator
. "$(dirname "$0")/silent_board.sh"
nodes=(data/gain data/tilt data/txPower data/rxPower data/actualGain data/caseTemperature
       data/pumpLaserCurrent data/powerSupplyVoltage data/moduleStatus data/allAlarms)

lumo_port=19600
start_silent_board "$emulator" "$lumo_port"

stop_at=$((SECONDS + 120))
loops=()
for i in $(seq 0 $((clients - 1))); do
    node=${nodes[$((i % ${#nodes[@]}))]}
    (while [ $SECONDS -lt $stop_at ]; do
        curl -s -m 70 -o /dev/null "http://127.0.0.1:$lumo_port/v1/nodes/$node"
    done) &
    loops+=($!)
done
sleep 2  # the loops' first requests are queued on the line

summary() {
    sort -n | awk '{ v[NR] = $1 } END {
        printf "median %.1f ms, p99 %.1f ms, max %.1f ms (%d reads)\n",
            v[int((NR + 1) / 2)] * 1000, v[int(NR * 0.99 + 0.5)] * 1000, v[NR] * 1000, NR }'
}
for target in /v1/nodes/data/pin/reset /v1/health; do
    printf '%-26s ' "$target"
    for _ in $(seq 1 "$samples"); do
        curl -s -m 70 -o /dev/null -w '%{time_total}\n' "http://127.0.0.1:$lumo_port$target"
    done | summary
done

start=$(date +%s.%N)
kill -TERM "$lumo_pid"
while [ -e "/proc/$lumo_pid" ]; do sleep 0.05; done
end=$(date +%s.%N)
printf 'SIGTERM to exit with %d clients waiting: %.2f s\n' "$clients" "$(echo "$end - $start" | bc)"

kill "${loops[@]}" 2>/dev/null
stop_board
wait 2>/dev/null
