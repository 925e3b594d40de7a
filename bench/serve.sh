#!/usr/bin/env bash
# auralith serve as a user meets it, with the default 60-minute ring: time
# from start to the first dashboard frame, resident memory after 10 s, and
# CPU use over a whole run (target: under 2% of one core), on the silence
# fallback (i16, 24 kHz mono) and on the fake f32 stereo 48 kHz device.
# Baseline columns: the same start with a 1-minute ring, and the memory an
# eagerly filled 60-minute ring would take.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${SERVE_BENCH_SECONDS:-60}
. bench/fake_device.sh
: > "$work/no-device.conf"

probe() {  # config seconds [options...]
  local config=$1 secs=$2
  shift 2
  python3 bench/serve_probe.py "$bin" "$work" "$config" "$secs" "$@"
}

printf '%-22s %14s %14s %12s %14s %10s %8s\n' case first_frame_ms 1min_ring_ms rss_10s_MiB full_ring_MiB cpu_pct target
for name in silence-i16 fake-f32-stereo; do
  if [ "$name" = silence-i16 ]; then
    config=$work/no-device.conf full_mib=164.8
  else
    config=$work/f32.conf full_mib=1318.4
  fi
  base=$(probe "$config" 1 --ring-minutes 1)
  run=$(probe "$config" "$seconds")
  python3 - "$name" "$base" "$run" "$full_mib" <<'PY'
import json, sys
name, base, run, full = sys.argv[1], json.loads(sys.argv[2]), json.loads(sys.argv[3]), sys.argv[4]
print(f"{name:<22} {run['first_frame_ms']:>14} {base['first_frame_ms']:>14} "
      f"{run['rss_mib_after_10s']:>12} {full:>14} {run['cpu_percent_of_one_core']:>10} {'< 2':>8}")
PY
done
