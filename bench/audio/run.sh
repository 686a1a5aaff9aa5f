#!/usr/bin/env bash
# Audio streaming benchmarks on loopback. Usage: run.sh BUILD_DIR
# QUICK=1 shortens every run (for a smoke check).
set -euo pipefail
build=$(realpath "${1:-build}")
bin="$build/bin/tw_bench_audio"
[ -x "$bin" ] || cmake --build "$build" --target tw_bench_audio >/dev/null
command -v ffmpeg >/dev/null || { echo "ffmpeg is missing"; exit 1; }
command -v curl >/dev/null || { echo "curl is missing"; exit 1; }
if [ "${QUICK:-0}" = 1 ]; then lat=6 slow=12 fan=10 ear=20; else lat=30 slow=30 fan=60 ear=600; fi
# SOUND_SECONDS sets the click-to-ear run per profile (10 minutes by default).
ear=${SOUND_SECONDS:-$ear}
for tool in pulseaudio pacat parec pactl; do
    command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps.sh)"; exit 1; }
done

echo "# Added latency, ffmpeg output -> phone player input (clicks every second)"
"$bin" latency lowlatency "$lat"
"$bin" latency quality "$lat"

echo "# Click to ear: desktop's private PulseAudio -> ffmpeg -> stream server -> phone player -> phone's private PulseAudio"
lat2="$build/bin/tw_bench_sound_latency"
[ -x "$lat2" ] || cmake --build "$build" --target tw_bench_sound_latency >/dev/null
"$lat2" lowlatency "$ear"
"$lat2" quality "$ear"

echo "# Client reading at half real time (16 000 B/s): staleness of what it reads"
"$bin" slow "$slow" 0 4096        # system-default (autotuned) send buffer on the server
"$bin" slow "$slow" 16384 4096    # the server's 16 KiB send buffer, a client with a small receive buffer
"$bin" slow "$slow" 16384 0       # the same server, a client with the default receive buffer

echo "# Fan-out CPU (server process only; ffmpeg and the curl clients excluded)"
"$bin" fanout 1 $((fan / 3))
"$bin" fanout 10 "$fan"
