#!/bin/bash
# What sampling the readings costs the amplifier daemon on the board
# emulator, with no client: the share of the serial line's time that its
# exchanges take (the sum of dh_serial_exchange_seconds over the wall time),
# the exchanges per second, and the heap in use, for sampling off, at the
# default interval (5 s) and at 1 s. The alarm task's exchanges (once a
# second) are in every row; the difference to the first row is sampling's.
#
#   bash bench/sampling/sampling_cost.sh [BUILD_DIR] [SECONDS]
#
# Defaults: build/default, 60 s per row (after 12 s of warm-up, so that
# the rings of the sampled readings are taken). Needs curl and umockdev.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/default}
secs=${2:-60}
emulator=$build/board-emulator/board_emulator
daemon=$(realpath "$build/lumo-device-handler/lumo_device_handler")
port=9620

metric() { # PAGE NAME: the value of the sample NAME (labels included)
    awk -v n="$2" '$1 == n { print $2; exit }' <<<"$1"
}

printf '%-10s %-14s %-14s %-14s %-16s\n' interval "line busy" "exchanges/s" "heap in use" "sampled nodes"
for interval in 0 5 1; do
    dir=$(mktemp -d)
    printf '#!/bin/sh\nexec %s --sample-interval %s "$@"\n' "$daemon" "$interval" >"$dir/lumo-wrapper"
    chmod +x "$dir/lumo-wrapper"
    DEVICE_HANDLERS_DIR=$dir "$emulator" --lumo-port $port --kesta-port $((port + 1)) \
        --lumo-bin "$dir/lumo-wrapper" --control-socket "$dir/control" --console-state booted \
        </dev/null >"$dir/emulator.log" 2>&1 &
    emulator_pid=$!
    for _ in $(seq 1 300); do
        curl -s -m 1 "http://127.0.0.1:$port/v1/health" >/dev/null && break
        sleep 0.1
    done
    sleep 12
    before=$(curl -s "http://127.0.0.1:$port/metrics")
    sleep "$secs"
    after=$(curl -s "http://127.0.0.1:$port/metrics")
    line='dh_serial_exchange_seconds_sum{line="/dev/ttymxc4"}'
    count='dh_serial_exchange_seconds_count{line="/dev/ttymxc4"}'
    busy=$(awk -v a="$(metric "$before" "$line")" -v b="$(metric "$after" "$line")" -v s="$secs" \
        'BEGIN { printf "%.1f %%", (b - a) / s * 100 }')
    rate=$(awk -v a="$(metric "$before" "$count")" -v b="$(metric "$after" "$count")" -v s="$secs" \
        'BEGIN { printf "%.1f", (b - a) / s }')
    heap=$(metric "$after" dh_heap_in_use_bytes)
    sampled=$(grep -c '^dh_node_sample_age_seconds{' <<<"$after" || true)
    printf '%-10s %-14s %-14s %-14s %-16s\n' "$interval s" "$busy" "$rate" "$heap" "$sampled"
    kill -TERM "$emulator_pid"
    sleep 1
    kill -TERM "$emulator_pid" 2>/dev/null || true
    wait "$emulator_pid" 2>/dev/null || true
    rm -rf "$dir"
done
