# Sourced by the fault benchmarks: the board emulator with its module
# silenced, and its stop.
#
#   start_silent_board EMULATOR LUMO_PORT   # sets dir, emulator_pid, lumo_pid
#   stop_board                              # ends the emulator, removes $dir

start_silent_board() {
    local emulator=$1 lumo_port=$2
    dir=$(mktemp -d)
    DEVICE_HANDLERS_DIR=$dir "$emulator" --lumo-port "$lumo_port" --kesta-port $((lumo_port + 1)) \
        --control-socket "$dir/control" --console-state booted </dev/null >"$dir/emulator.log" 2>&1 &
    emulator_pid=$!
    for _ in $(seq 1 300); do
        curl -s -m 1 "http://127.0.0.1:$lumo_port/v1/health" >/dev/null && break
        sleep 0.1
    done
    lumo_pid=$(ss -ltnpH "sport = :$lumo_port" | grep -o 'pid=[0-9]*' | head -1 | cut -d= -f2)
    "$emulator" --control-socket "$dir/control" --send 'module silent' >/dev/null
}

# The reset daemon would wait for its console check (a minute after its
# start); a second SIGTERM makes the emulator kill what still runs.
stop_board() {
    kill -TERM "$emulator_pid"
    sleep 1
    kill -TERM "$emulator_pid" 2>/dev/null
    wait "$emulator_pid" 2>/dev/null
    rm -rf "$dir"
}
