#!/usr/bin/env bash
# Live streams (GET /stream) from `auralith serve` on the fake float stereo
# 48 kHz device: the CPU the service spends on 20 concurrent raw streams
# beyond its own (target: at most 3 % of one core), what one Ogg Opus
# listener (64 kbit/s) costs, and the time from a sample's capture to its
# arrival at a live client (target: under 250 ms), raw and Opus.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${STREAM_BENCH_SECONDS:-10}
streams=${STREAM_BENCH_STREAMS:-20}
. bench/fake_device.sh
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
ALSA_CONFIG_PATH=$work/f32.conf HOME=$work "$bin" serve --headless --ring-minutes 1 \
  --listen "127.0.0.1:$port" --output "$work/out.wav" >/dev/null 2>"$work/serve.log" &
pid=$!
for _ in $(seq 100); do
  grep -q '^recording:' "$work/serve.log" 2>/dev/null && break
  sleep 0.1
done
sleep 2  # past the start-up work, so the idle figure is the steady state
python3 bench/stream_probe.py "$pid" "$port" "$streams" "$seconds" | python3 -c '
import json, sys
r = json.load(sys.stdin)
print("%-34s %10s %8s" % ("measure", "value", "target"))
print("%-34s %10.2f" % ("service cpu %, no stream", r["cpu_pct_idle"]))
print("%-34s %10.2f" % ("service cpu %%, %d raw streams" % r["streams"], r["cpu_pct_streams"]))
print("%-34s %10.2f %8s" % ("cpu % added by the streams", r["cpu_pct_added"], "<= 3"))
print("%-34s %10.2f" % ("MiB/s per stream", r["stream_mib_per_s"]))
print("%-34s %10.1f %8s" % ("capture to client ms, p50", r["latency_ms_p50"], "< 250"))
print("%-34s %10.1f %8s" % ("capture to client ms, p99", r["latency_ms_p99"], "< 250"))
print("%-34s %10.1f" % ("capture to client ms, max", r["latency_ms_max"]))
print("%-34s %10.2f" % ("service cpu %, one opus listener", r["cpu_pct_opus"]))
print("%-34s %10.2f" % ("cpu % added by the opus listener", r["cpu_pct_opus_added"]))
print("%-34s %10.1f" % ("opus kbit/s sent", r["opus_kbit_per_s"]))
print("%-34s %10.1f" % ("capture to opus page ms, p50", r["opus_latency_ms_p50"]))
print("%-34s %10.1f" % ("capture to opus page ms, max", r["opus_latency_ms_max"]))
'
