#!/bin/bash
# Soak run: the board emulator with both daemons on ports, a control socket
# and a socket folder of its own, and the soak client against it (see
# README.md).
#
#   bash bench/soak/run_soak.sh [build-dir] [minutes] [soak options...]
#
# SOAK_CSV names the per-minute CSV (default: soak-DATE.csv in the current
# folder); the emulator's log (with the daemons' logs) is kept beside it as
# NAME-emulator.log. Ctrl-C or SIGTERM ends the soak (it prints its summary)
# and then the emulator and its daemons.
set -u
build=${1:-build/default}
minutes=${2:-60}
shift $(($# < 2 ? $# : 2))
emulator=$build/board-emulator/board_emulator
soak=$build/bench/soak/soak
for f in "$emulator" "$soak"; do
    [ -x "$f" ] || { echo "run_soak.sh: $f not built" >&2; exit 2; }
done
csv=${SOAK_CSV:-$PWD/soak-$(date -u +%Y%m%dT%H%M%S).csv}
emulator_log=${csv%.csv}-emulator.log

# Two free neighbouring ports.
port_free() { [ -z "$(ss -ltnH "sport = :$1")" ]; }
for _ in $(seq 1 50); do
    lumo_port=$((20000 + RANDOM % 20000))
    port_free "$lumo_port" && port_free $((lumo_port + 1)) && break
done
kesta_port=$((lumo_port + 1))

dir=$(mktemp -d /tmp/soak.XXXXXX)
emulator_pid=
soak_pid=
stop_all() {
    trap - EXIT INT TERM
    [ -n "$soak_pid" ] && kill -TERM "$soak_pid" 2>/dev/null && wait "$soak_pid" 2>/dev/null
    if [ -n "$emulator_pid" ] && kill -0 "$emulator_pid" 2>/dev/null; then
        kill -TERM "$emulator_pid"
        # The reset daemon waits for its console check (a minute after its
        # start); a second SIGTERM after 20 s kills what still runs.
        for _ in $(seq 1 200); do
            kill -0 "$emulator_pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -TERM "$emulator_pid" 2>/dev/null
        wait "$emulator_pid" 2>/dev/null
    fi
    cp "$dir/emulator.log" "$emulator_log" 2>/dev/null
    rm -rf "$dir"
}
trap stop_all EXIT
trap 'exit 130' INT TERM

DEVICE_HANDLERS_DIR=$dir/dh "$emulator" --lumo-port "$lumo_port" --kesta-port "$kesta_port" \
    --control-socket "$dir/control" </dev/null >"$dir/emulator.log" 2>&1 &
emulator_pid=$!
for port in "$lumo_port" "$kesta_port"; do
    for _ in $(seq 1 600); do
        curl -s -m 1 "http://127.0.0.1:$port/v1/health" >/dev/null && break
        kill -0 "$emulator_pid" 2>/dev/null || { echo "emulator ended:"; tail -20 "$dir/emulator.log"; exit 2; }
        sleep 0.1
    done
done
echo "emulator $emulator_pid: amplifier daemon on $lumo_port, reset daemon on $kesta_port," \
    "folder $dir; CSV $csv; emulator log $emulator_log"

# The soak runs in the background so that a signal reaches the trap at once.
"$soak" --lumo-port "$lumo_port" --kesta-port "$kesta_port" --control-socket "$dir/control" \
    --emulator-pid "$emulator_pid" --minutes "$minutes" --csv "$csv" "$@" &
soak_pid=$!
trap 'kill -TERM "$soak_pid" 2>/dev/null' INT TERM
rc=0
while kill -0 "$soak_pid" 2>/dev/null; do
    wait "$soak_pid"
    rc=$?
done
soak_pid=
exit "$rc"
