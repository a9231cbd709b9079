#!/bin/bash
# Every performance figure of the daemons in one table: builds the release
# preset, runs each measurement RUNS times (default 3) and prints the median
# of each beside the figure before this work, the required figure and the aim.
#
#   bash bench/run_all.sh              # build, then measure
#   SKIP_BUILD=1 RUNS=5 bash bench/run_all.sh
#
# Needs, besides the build dependencies: nginx and wrk (apt-get install -y
# nginx-light wrk), curl, umockdev. Runs on loopback only; takes about three
# minutes a run. Measure on a quiet machine: the daemons, the clients and
# nginx share its cores.
#
# What each row measures:
#   private memory   Anonymous in /proc/PID/smaps_rollup of each daemon on the
#                    board emulator, idle (no request for 5 s).
#   threads          each daemon's threads on the board emulator, after the
#                    serial GETs below (the amplifier daemon's serial lane is
#                    then running); also printed: RSS and PSS of both.
#   idle RSS         resident memory 5 s after the daemon serves, no client.
#                    Amplifier daemon: -m dummy, no device. Reset daemon: on
#                    the board emulator, less the emulation's own libraries
#                    (umockdev's preload and what it loads), which the
#                    daemon does not map on a board.
#   burst            api_bench_server, 1,000 WebSocket subscribers, 1,000
#                    changes published at once: peak resident memory (VmHWM)
#                    and resident memory 10 s after the subscribers left,
#                    above what it was before the burst. A warm-up of 10
#                    subscribers first, so that "before" is a server that has
#                    served (its code for sessions is paged in).
#   fan-out p99      api_bench_server, 1,000 WebSocket subscribers, one change
#                    every 20 ms: publish-to-receipt p99; the run counts only
#                    when every subscriber received every change in order.
#   serial e2e       GET data/gain of the amplifier daemon on the board
#                    emulator, one request at a time (wrk -c1): median time
#                    over the wire time of its exchange at 115200 baud. The
#                    emulated line has no wire time, so this is software time.
#   driver alone     uart_exchange_bench get_gain: CPU time of the calling
#                    thread per exchange over the exchange's wire time.
#   wrk vs nginx     GET of a constant node, keep-alive, wrk -t1 -c32 -d10s,
#                    against nginx (2 workers) serving the same bytes.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build/release}
runs=${RUNS:-3}

for tool in nginx wrk curl umockdev-wrapper ss; do
    command -v "$tool" >/dev/null ||
        { echo "run_all.sh: $tool is missing (apt-get install -y nginx-light wrk curl umockdev iproute2)" >&2; exit 2; }
done
if [ "${SKIP_BUILD:-0}" != 1 ]; then
    cmake --preset release >/dev/null
    cmake --build --preset release
fi
lumo=$build/lumo-device-handler/lumo_device_handler
kesta=$build/kesta-device-handler/kesta_device_handler
emulator=$build/board-emulator/board_emulator
api_server=$build/bench/api_server/api_bench_server
fanout=$build/bench/api_server/api_fanout_bench
uart_bench=$build/bench/uart/uart_exchange_bench
for f in "$lumo" "$kesta" "$emulator" "$api_server" "$fanout" "$uart_bench"; do
    [ -x "$f" ] || { echo "run_all.sh: $f is not built" >&2; exit 2; }
done

work=$(mktemp -d /tmp/run_all.XXXXXX)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do
        for _ in $(seq 1 250); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$p" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
    local p
    for _ in $(seq 1 100); do
        p=$((20000 + RANDOM % 20000))
        [ -z "$(ss -ltnH "sport = :$p")" ] && [ -z "$(ss -ltnH "sport = :$((p + 1))")" ] &&
            { echo "$p"; return; }
    done
    echo "run_all.sh: no free port" >&2
    exit 2
}
wait_health() {  # port pid
    for _ in $(seq 1 300); do
        curl -sf -m 1 "http://127.0.0.1:$1/v1/health" >/dev/null && return 0
        kill -0 "$2" 2>/dev/null || { echo "run_all.sh: process $2 ended" >&2; return 1; }
        sleep 0.1
    done
    echo "run_all.sh: nothing serves on $1" >&2
    return 1
}
stop() {  # pid
    kill -TERM "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}
status_kib() {  # pid field
    awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"
}
# Resident KiB of a process, less the mappings of files that its program does
# not need (the emulation's preload library and what that loads).
own_rss_kib() {  # pid program
    local needed
    needed=$( (realpath "$2"; ldd "$2" | awk '$(NF-1) ~ /^\// { print $(NF-1) } $1 ~ /^\// { print $1 }' |
        xargs -r realpath) | sort -u | tr '\n' ' ')
    awk -v needed=" $needed " '
        /^[0-9a-f]+-[0-9a-f]+ / { name = $6 }
        /^Rss:/ {
            if (name ~ /^\// && index(needed, " " name " ") == 0 && name !~ /locale/) foreign += $2
            total += $2
        }
        END { print total - foreign }' "/proc/$1/smaps"
}
record() { echo "$2" >>"$work/$1"; }
median() {
    [ -s "$work/$1" ] || { echo "-"; return; }
    sort -g "$work/$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
values() { [ -s "$work/$1" ] && tr '\n' ' ' <"$work/$1" || echo "-"; }

# The board emulator, once for all runs: the reset daemon's idle memory and
# the serial line's end-to-end figure.
emu_port=$(free_port)
DEVICE_HANDLERS_DIR=$work/emu "$emulator" --lumo-port "$emu_port" --kesta-port $((emu_port + 1)) \
    --control-socket "$work/control" --stop-timeout 20 </dev/null >"$work/emulator.log" 2>&1 &
emu_pid=$!
pids+=("$emu_pid")
wait_health "$emu_port" "$emu_pid"
wait_health $((emu_port + 1)) "$emu_pid"
kesta_pid=$(pgrep -f "kesta_device_handler -p $((emu_port + 1))" | head -1)
emu_lumo_pid=$(pgrep -f "lumo_device_handler -p $emu_port" | head -1)
declare -A emu_pid=([lumo]=$emu_lumo_pid [kesta]=$kesta_pid)
rollup_kib() {  # pid field
    awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/smaps_rollup"
}

# The wire time of get_gain's exchange and the driver's CPU share.
driver_bench() {
    "$uart_bench" --benchmark_filter=get_gain --benchmark_format=csv 2>/dev/null >"$work/uart.csv"
    awk -F, 'NR == 1 { for (i = 1; i <= NF; ++i) { gsub(/"/, "", $i); col[$i] = i }; next }
             /get_gain/ { print $col["wire_us"], $col["cpu_wire"] }' "$work/uart.csv"
}

for run in $(seq 1 "$runs"); do
    echo "run $run of $runs"

    # Idle memory, amplifier daemon with the dummy model.
    port=$(free_port)
    DEVICE_HANDLERS_DIR=$work/lumo "$lumo" -m dummy -p "$port" >"$work/lumo.log" 2>&1 &
    pid=$!
    wait_health "$port" "$pid"
    sleep 5
    record lumo_idle "$(awk "BEGIN { printf \"%.2f\", $(status_kib "$pid" VmRSS) / 1024 }")"
    stop "$pid"

    # Idle memory, reset daemon.
    record kesta_idle "$(awk "BEGIN { printf \"%.2f\", $(own_rss_kib "$kesta_pid" "$kesta") / 1024 }")"

    # Private memory of both daemons on the board emulator, idle.
    sleep 5
    for d in lumo kesta; do
        record "${d}_private" "$(awk "BEGIN { printf \"%.2f\", $(rollup_kib "${emu_pid[$d]}" Anonymous) / 1024 }")"
    done

    # Driver alone, and end to end on the emulated module.
    read -r wire_us cpu_wire < <(driver_bench)
    record driver "$(awk "BEGIN { printf \"%.3f\", $cpu_wire }")"
    wrk -t1 -c1 -d10s --latency "http://127.0.0.1:$emu_port/v1/nodes/data/gain" >"$work/gain.txt"
    med=$(awk '$1 == "50%" { v = $2; if (v ~ /us$/) { sub(/us$/, "", v); v /= 1000 }
                             else if (v ~ /ms$/) sub(/ms$/, "", v)
                             else if (v ~ /s$/) { sub(/s$/, "", v); v *= 1000 }
                             print v }' "$work/gain.txt")
    non2xx=$(awk '/Non-2xx/ { print $NF }' "$work/gain.txt")
    [ -z "$non2xx" ] || echo "  GET data/gain: $non2xx answers not 2xx"
    record serial "$(awk "BEGIN { printf \"%.3f\", $med * 1000 / $wire_us }")"
    for d in lumo kesta; do
        p=${emu_pid[$d]}
        record "${d}_threads" "$(status_kib "$p" Threads)"
        record "${d}_rss" "$(awk "BEGIN { printf \"%.2f\", $(rollup_kib "$p" Rss) / 1024 }")"
        record "${d}_pss" "$(awk "BEGIN { printf \"%.2f\", $(rollup_kib "$p" Pss) / 1024 }")"
    done

    # A burst to 1,000 subscribers.
    port=$(free_port)
    DEVICE_HANDLERS_DIR=$work/api "$api_server" --port "$port" --max-connections 1100 >"$work/api.log" 2>&1 &
    pid=$!
    wait_health "$port" "$pid"
    "$fanout" --port "$port" --clients 10 --events 10 >/dev/null || true
    if "$fanout" --port "$port" --clients 1000 --events 1000 --settle-s 10 >"$work/burst.txt"; then
        idle=$(awk '/^server RSS: idle/ { print $4 }' "$work/burst.txt")
        after=$(awk '/left:/ { print $(NF-1) }' "$work/burst.txt")
        record burst_peak "$(awk "BEGIN { printf \"%.1f\", $(status_kib "$pid" VmHWM) / 1024 }")"
        record burst_after "$(awk "BEGIN { printf \"%.1f\", ($after - $idle) / 1024 }")"
    else
        echo "  burst: not every event arrived in order"; cat "$work/burst.txt"
    fi
    stop "$pid"

    # Fan-out, one change every 20 ms.
    DEVICE_HANDLERS_DIR=$work/api "$api_server" --port "$port" --max-connections 1100 >"$work/api.log" 2>&1 &
    pid=$!
    wait_health "$port" "$pid"
    if "$fanout" --port "$port" --clients 1000 --events 1000 --interval-us 20000 >"$work/fanout.txt"; then
        record fanout_p99 "$(awk '/^publish to receipt/ { print $8 }' "$work/fanout.txt")"
    else
        echo "  fan-out: not every event arrived in order"; cat "$work/fanout.txt"
    fi
    stop "$pid"

    # Requests per second beside nginx.
    if API_PORT=$(free_port) NGINX_PORT=$(free_port) bash bench/api_server/run_wrk.sh "$build" >"$work/wrk.txt" 2>&1; then
        record wrk_ratio "$(awk '/^dh_api \/ nginx/ { print $NF }' "$work/wrk.txt")"
    else
        echo "  wrk: failed"; cat "$work/wrk.txt"
    fi
done

row() {  # name key unit before required aim better(lower|higher)
    local m verdict
    m=$(median "$2")
    verdict=-
    if [ "$m" != - ]; then
        verdict=$(awk -v m="$m" -v r="$5" -v a="$6" -v d="$7" 'BEGIN {
            ok = (d == "lower") ? (m <= r) : (m >= r)
            aim = (a != "-") && ((d == "lower") ? (m <= a) : (m >= a))
            print aim ? "aim met" : (ok ? "met" : "NOT met") }')
    fi
    printf '| %s | %s | %s %s | %s | %s | %s | %s |\n' "$1" "$4" "$m" "$3" "$5" "$6" "$verdict" "$(values "$2")"
}
echo
echo "$(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), $runs runs, medians"
echo
echo "| figure | before | now | required | aim | verdict | runs |"
echo "|---|---|---|---|---|---|---|"
row "private memory idle on the emulator, amplifier daemon" lumo_private MB 1.05 1.0 0.75 lower
row "private memory idle on the emulator, reset daemon" kesta_private MB 0.98 1.0 0.75 lower
row "threads, amplifier daemon" lumo_threads "" 19 6 4 lower
row "threads, reset daemon" kesta_threads "" 20 6 4 lower
row "idle RSS, amplifier daemon (dummy)" lumo_idle MB 6.7 5 4 lower
row "idle RSS, reset daemon" kesta_idle MB 6.3 5 4 lower
row "RSS peak, burst to 1,000 subscribers" burst_peak MB 31.7 16 12 lower
row "RSS 10 s after the burst, above before it" burst_after MB 1.1 1 0.5 lower
row "fan-out p99, 1,000 subscribers, 20 ms" fanout_p99 ms 17.2 10 5 lower
row "serial GET data/gain, software / wire" serial "" 0.185 0.12 0.08 lower
row "driver get_gain, CPU / wire" driver "" 0.07 0.05 - lower
row "wrk -t1 -c32, ours / nginx" wrk_ratio "" 0.81 1.2 1.5 higher
echo
echo "Both daemons on the board emulator (medians): amplifier daemon RSS $(median lumo_rss) MB," \
    "PSS $(median lumo_pss) MB; reset daemon RSS $(median kesta_rss) MB, PSS $(median kesta_pss) MB."
