#!/usr/bin/env bash
# The local API against nginx on loopback, in one run on the same machine:
#   GET /status requests per second (wrk, 1 and 10 connections) against nginx
#   (one worker) serving a file of the same size; GET /metrics against GET /status;
#   GET /read of a 1.38 GB window (60-minute f32 stereo ring, WAV) against
#   nginx serving a file of the same size: time to last byte, and the memory
#   the service adds while answering, against the response size;
#   eight such reads at once: the memory the service adds (windows are sent
#   in pieces under the response budget, so this stays far below one window).
# Both servers are children of this script on free loopback ports and are
# stopped by PID when it ends.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${AURALITH_BUILD_DIR:-build/bench}
server_bin=$build/bench/api_bench_server
if [ ! -x "$server_bin" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DAURALITH_BENCH=ON >/dev/null
  cmake --build "$build" --target api_bench_server
fi
scripts/install-deps --bench
seconds=${API_BENCH_SECONDS:-5}

work=$(mktemp -d)
api_pid=""
nginx_pid=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  for pid in $api_pid $nginx_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
proc_kb() {  # proc_kb PID FIELD -> kB
  awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"
}
wait_for() {  # wait_for SECONDS COMMAND...
  local deadline=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || { echo "timed out waiting for: $*" >&2; return 1; }
    sleep 0.2
  done
}
rps() {  # rps CONNECTIONS URL
  local threads=$(( $1 < 2 ? 1 : 2 ))
  wrk -t"$threads" -c"$1" -d"${seconds}s" "$2" | awk '/^Requests\/sec:/ { print $2 }'
}

# The service: fills its ring, then serves until its stdin closes.
api_port=$(free_port)
mkfifo "$work/api_in"
"$server_bin" "127.0.0.1:$api_port" <"$work/api_in" >"$work/api_out" &
api_pid=$!
exec 3>"$work/api_in"
wait_for 300 grep -q ready "$work/api_out"
api_base_kb=$(proc_kb "$api_pid" VmRSS)
api="http://127.0.0.1:$api_port"

# nginx: one worker, a temporary prefix, in the foreground.
mkdir -p "$work/www" "$work/nginx"
curl -sf "$api/status" -o "$work/www/status.json"
nginx_port=$(free_port)
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
$( [ "$(id -u)" -eq 0 ] && echo "user root;" )
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    default_type application/octet-stream;
  }
}
CONF
nginx -e "$work/nginx/error.log" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
nginx_url="http://127.0.0.1:$nginx_port"
wait_for 30 curl -sf "$nginx_url/status.json"

# One table of requests per second at 1 and 10 connections: URL a (column
# named name_a) against URL b, with their ratio.
rps_table() {
  local name_a=$1 url_a=$2 name_b=$3 url_b=$4 c a b
  printf '%-14s %12s %12s %8s\n' connections "$name_a" "$name_b" ratio
  for c in 1 10; do
    a=$(rps "$c" "$url_a")
    b=$(rps "$c" "$url_b")
    printf '%-14s %12s %12s %8s\n' "$c" "$a" "$b" \
      "$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", a / b }')"
  done
}

echo "GET /status: requests per second (wrk, ${seconds}s per run)"
rps_table auralith "$api/status" nginx "$nginx_url/status.json"
echo "target: ratio >= 0.50"

echo
echo "GET /metrics against GET /status: requests per second (wrk, ${seconds}s per run)"
rps_table /metrics "$api/metrics" /status "$api/status"
echo "target: ratio >= 0.50 (a scrape every few seconds is nothing beside either)"

# The whole ring as one WAV window. The first fetch also gives nginx its file.
count=$((48000 * 2 * 3600))
read_url="$api/read?count_samples=$count&format=wav"
curl -sf -o "$work/www/window.wav" "$read_url"
echo 5 >"/proc/$api_pid/clear_refs"  # restart the peak-RSS count
ours=$(curl -sf -o /dev/null -w '%{time_total} %{size_download}' "$read_url")
api_peak_kb=$(proc_kb "$api_pid" VmHWM)
theirs=$(curl -sf -o /dev/null -w '%{time_total} %{size_download}' "$nginx_url/window.wav")
nginx_worker=$(cat "/proc/$nginx_pid/task/$nginx_pid/children" | awk '{ print $1 }')
nginx_peak_kb=$(proc_kb "$nginx_worker" VmHWM)

read -r our_time bytes <<<"$ours"
read -r their_time their_bytes <<<"$theirs"
[ "$bytes" = "$their_bytes" ] || { echo "size mismatch: $bytes vs $their_bytes" >&2; exit 1; }
echo
echo "GET /read of a $bytes-byte WAV window (nginx: the same file)"
printf '%-28s %12s %12s %8s\n' measure auralith nginx ratio
printf '%-28s %12s %12s %8s\n' "time to last byte (s)" "$our_time" "$their_time" \
  "$(awk -v a="$our_time" -v b="$their_time" 'BEGIN { printf "%.2f", a / b }')"
awk -v peak="$api_peak_kb" -v base="$api_base_kb" -v bytes="$bytes" -v ng="$nginx_peak_kb" 'BEGIN {
  extra = (peak - base) * 1024
  printf "%-28s %12.1f %12.1f %8.2f\n", "peak memory added (MB)", extra / 1e6, ng * 1024 / 1e6, extra / bytes
  printf "%-28s %12.1f\n", "response size (MB)", bytes / 1e6
  printf "%-28s %12.1f\n", "service RSS before (MB)", base * 1024 / 1e6
}'
echo "targets: time ratio <= 1.50; memory added <= 1.05 x response (ratio column: added / response; nginx column: worker peak RSS)"

# Eight clients read the whole ring at the same time.
echo 5 >"/proc/$api_pid/clear_refs"
start_ns=$(date +%s%N)
pids=()
for i in 1 2 3 4 5 6 7 8; do
  curl -sf -o /dev/null -w '%{http_code} %{size_download}\n' "$read_url" >"$work/parallel.$i" &
  pids+=($!)
done
wait "${pids[@]}"
elapsed=$(awk -v a="$start_ns" -v b="$(date +%s%N)" 'BEGIN { printf "%.2f", (b - a) / 1e9 }')
api_peak8_kb=$(proc_kb "$api_pid" VmHWM)
ok=$(cat "$work"/parallel.* | awk -v n="$bytes" '$1 == 200 && $2 == n' | wc -l)
echo
echo "8 concurrent GET /read of the whole ring ($ok of 8 complete, ${elapsed}s for all)"
awk -v peak="$api_peak8_kb" -v base="$api_base_kb" -v bytes="$bytes" 'BEGIN {
  extra = (peak - base) * 1024
  printf "%-28s %12.1f\n", "peak memory added (MB)", extra / 1e6
  printf "%-28s %12.1f\n", "8 x response (MB)", 8 * bytes / 1e6
}'
echo "target: memory added <= response budget (default: the ring's size)"
