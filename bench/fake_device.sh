# Sourced by the benchmarks that run `auralith serve` on the fake ALSA
# device, from the repository root. Sets $bin (the program), $plugin (the
# fake device), $work (a scratch directory removed at exit, together with the
# process $pid when the caller started one) and writes $work/f32.conf, an ALSA
# configuration whose default device is the fake one delivering a float
# stereo 48 kHz sine.
bench=$(basename "$0")
build=${AURALITH_BUILD_DIR:-build/bench}
bin=$(realpath -m "$build/auralith")
plugin=$build/tests/fixtures/libfake_alsa_pcm.so
[ -x "$bin" ] || { echo "$bench: $bin is not built" >&2; exit 1; }
[ -f "$plugin" ] || { echo "$bench: $plugin is not built (configure with -DAURALITH_TESTS=ON)" >&2; exit 1; }

work=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
cat > "$work/f32.conf" <<CONF
pcm_type.auralith_fake { lib "$(realpath "$plugin")" }
pcm.!default {
  type auralith_fake
  formats "FLOAT_LE"
  rate_min 48000
  rate_max 48000
  channels_min 2
  channels_max 2
  signal "sine"
}
CONF
