#!/bin/bash
# wrk against GET /v1/nodes/data/version of api_bench_server and against
# nginx serving the same body as a static file: same wrk settings, both on 2
# worker threads, both on loopback. Run by hand (see README.md):
#
#   bash bench/api_server/run_wrk.sh [BUILD_DIR]
#
# Environment: DURATION (10s), CONNECTIONS (32), THREADS (1), API_PORT (9511),
# NGINX_PORT (9512).
set -euo pipefail

build=${1:-build/default}
duration=${DURATION:-10s}
connections=${CONNECTIONS:-32}
threads=${THREADS:-1}
api_port=${API_PORT:-9511}
nginx_port=${NGINX_PORT:-9512}
server=$build/bench/api_server/api_bench_server
target=/v1/nodes/data/version

for tool in nginx wrk curl; do
    command -v $tool >/dev/null || { echo "$tool is missing: apt-get install -y nginx wrk curl" >&2; exit 1; }
done
[ -x "$server" ] || { echo "no $server: build the target api_bench_server" >&2; exit 1; }

work=$(mktemp -d)
chmod 755 "$work"
api_pid=
nginx_pid=
cleanup() {
    [ -n "$api_pid" ] && kill -TERM "$api_pid" 2>/dev/null && wait "$api_pid" 2>/dev/null || true
    [ -n "$nginx_pid" ] && kill -QUIT "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

DEVICE_HANDLERS_DIR=$work "$server" --port "$api_port" >"$work/api.log" 2>&1 &
api_pid=$!

# The same bytes as the API's answer, as a static file.
mkdir -p "$work/www$(dirname $target)"
printf '%s' '{"data/version":"1.2.3"}' >"$work/www$target"
chmod -R a+rX "$work/www"
cat >"$work/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx_error.log;
events { worker_connections 1024; }
http {
    access_log off;
    keepalive_requests 1000000;
    keepalive_timeout 60s;
    default_type application/json;
    server {
        listen 127.0.0.1:$nginx_port;
        root $work/www;
    }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" &
nginx_pid=$!

# Both must answer within 10 s.
for port in "$api_port" "$nginx_port"; do
    for _ in $(seq 100); do
        curl -sf "http://127.0.0.1:$port$target" >/dev/null && break
        sleep 0.1
    done
done
api_body=$(curl -sf "http://127.0.0.1:$api_port$target")
nginx_body=$(curl -sf "http://127.0.0.1:$nginx_port$target")
[ "$api_body" = "$nginx_body" ] || { echo "bodies differ: $api_body / $nginx_body" >&2; exit 1; }
echo "body: $api_body"

run() {
    wrk -t"$threads" -c"$connections" -d"$duration" --latency "http://127.0.0.1:$1$target" >"$work/$2.txt"
    local rps p99
    rps=$(awk '/^Requests\/sec:/ {print $2}' "$work/$2.txt")
    p99=$(awk '$1 == "99%" {print $2}' "$work/$2.txt")
    printf '%-10s %12s req/s   p99 %s\n' "$2" "$rps" "$p99"
    echo "$rps" >"$work/$2.rps"
}
echo "wrk -t$threads -c$connections -d$duration --latency"
run "$nginx_port" nginx
run "$api_port" dh_api
awk -v a="$(cat "$work/dh_api.rps")" -v n="$(cat "$work/nginx.rps")" \
    'BEGIN { printf "dh_api / nginx = %.2f\n", a / n }'
