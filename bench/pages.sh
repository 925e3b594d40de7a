#!/usr/bin/env bash
# The service's CPU while web pages watch it: `auralith serve --headless` on
# the fake f32 stereo 48 kHz device with the default 60-minute ring, measured
# over PAGES_BENCH_SECONDS (default 60) with 10 pages open in chromium, beside
# the same stretch with no page open (the baseline). Each page asks /status
# at the refresh interval and /peaks once a second.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${PAGES_BENCH_SECONDS:-60}
pages=${PAGES_BENCH_PAGES:-10}
. bench/fake_device.sh
[ -d tests/web/node_modules/puppeteer-core ] || { echo "pages.sh: run scripts/install-deps first" >&2; exit 1; }

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
ALSA_CONFIG_PATH=$work/f32.conf "$bin" serve --headless --listen "127.0.0.1:$port" \
  -o "$work/final.wav" >"$work/serve.log" 2>&1 &
pid=$!
for _ in $(seq 100); do
  curl -sf "http://127.0.0.1:$port/status" >/dev/null && break
  sleep 0.1
done

ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)
cpu_over() {  # seconds -> percent of one core
  local t0 t1
  t0=$(ticks)
  sleep "$1"
  t1=$(ticks)
  python3 -c "print(f'{($t1 - $t0) / $hz / $1 * 100:.2f}')"
}

idle=$(cpu_over "$seconds")
node bench/pages_cpu.mjs "http://127.0.0.1:$port" "$pages" $((seconds + 5)) >"$work/pages.log" 2>&1 &
browser=$!
for _ in $(seq 300); do grep -q open "$work/pages.log" && break; sleep 0.1; done
watched=$(cpu_over "$seconds")
wait "$browser" || true
printf '%-28s %12s %12s\n' case cpu_pct no_pages_pct
printf '%-28s %12s %12s\n' "$pages pages, ${seconds}s" "$watched" "$idle"
