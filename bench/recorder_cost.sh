#!/usr/bin/env bash
# What recording costs the machine: `auralith serve --headless` (default
# 60-minute ring) against `arecord` writing a WAV file to tmpfs, both on the
# same fake device at once, at 48 kHz stereo i16 and f32 and at 384 kHz x 8
# channels f32 (with a 10-minute ring: a 60-minute one needs 44 GB). For each: whole-process CPU over the first 20 s and over a
# steady 60 s after a 10 s warm-up, and wake-ups per second (context
# switches of every thread) in the steady stretch; each case runs twice.
# Targets at 48 kHz stereo: CPU at most 1.2x arecord's, wake-ups at most 2x.
# The last column splits auralith's steady CPU (ms) and wake-ups per second
# by thread.
# RECORDER_COST_FIRST/_WARMUP/_STEADY/_RUNS shorten or lengthen the stretches.
set -euo pipefail
cd "$(dirname "$0")/.."
first=${RECORDER_COST_FIRST:-20}
warmup=${RECORDER_COST_WARMUP:-10}
steady=${RECORDER_COST_STEADY:-60}
runs=${RECORDER_COST_RUNS:-2}
. bench/fake_device.sh
command -v arecord >/dev/null || { echo "$bench: arecord is not installed (alsa-utils)" >&2; exit 1; }

device_conf() {  # name alsa_format rate channels
  cat > "$work/$1.conf" <<CONF
pcm_type.auralith_fake { lib "$(realpath "$plugin")" }
pcm.!default {
  type auralith_fake
  formats "$2"
  rate_min $3
  rate_max $3
  channels_min $4
  channels_max $4
  signal "sine"
}
CONF
}

printf '%-16s %3s %-6s %9s %9s %6s %9s %9s %6s %8s %8s %6s  %s\n' \
  case run target first_au first_ar ratio steady_au steady_ar ratio wake_au wake_ar ratio \
  "auralith threads: cpu_ms/wakeups_s"
for row in "48k-stereo-i16 S16_LE 48000 2 60" "48k-stereo-f32 FLOAT_LE 48000 2 60" \
            "384k-8ch-f32 FLOAT_LE 384000 8 10"; do
  read -r name format rate channels minutes <<<"$row"
  device_conf "$name" "$format" "$rate" "$channels"
  for run in $(seq 1 "$runs"); do
    out=$(python3 bench/recorder_cost_probe.py "$bin" "$work" "$work/$name.conf" "$format" \
          "$rate" "$channels" "$first" "$warmup" "$steady" "$minutes")
    python3 - "$name" "$run" "$out" <<'PY'
import json, sys
name, run, r = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
au, ar = r["auralith"], r["arecord"]
def ratio(a, b):
    return f"{a / b:.2f}" if b > 0 else "-"
target = "1.2x" if name.startswith("48k") else "-"
split = " ".join(f"{k}={v[0] * 1000:.0f}/{v[1]:.1f}" for k, v in au["steady"]["threads"].items())
print(f"{name:<16} {run:>3} {target:<6} "
      f"{au['first']['cpu_s']:>9.3f} {ar['first']['cpu_s']:>9.3f} "
      f"{ratio(au['first']['cpu_s'], ar['first']['cpu_s']):>6} "
      f"{au['steady']['cpu_s']:>9.3f} {ar['steady']['cpu_s']:>9.3f} "
      f"{ratio(au['steady']['cpu_s'], ar['steady']['cpu_s']):>6} "
      f"{au['steady']['wakeups_per_s']:>8.1f} {ar['steady']['wakeups_per_s']:>8.1f} "
      f"{ratio(au['steady']['wakeups_per_s'], ar['steady']['wakeups_per_s']):>6}  {split}")
PY
  done
done
