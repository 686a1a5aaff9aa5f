#!/usr/bin/env bash
# The desktop program under hostile load, with its phone connected: a 100 MiB
# line without a line end (control, file and sound ports), 1 000 idle
# connections and a sound client that never reads, all at once. Prints the
# program's memory growth and whether the phone's input was still served.
# Runs in a private network namespace (root), so the real ports are ours.
#   bench/trust/run.sh BUILD_DIR [SECONDS]
set -euo pipefail
build=$(realpath "${1:-build}")
seconds=${2:-20}
bin=$build/bin
if [ -z "${TW_TRUST_BENCH_NS:-}" ]; then
  exec unshare -n env TW_TRUST_BENCH_NS=1 "$0" "$build" "$seconds"
fi
ip link set lo up
for tool in Xvfb xdotool pulseaudio pactl ffmpeg; do
  command -v "$tool" >/dev/null || { echo "missing $tool"; exit 1; }
done
for prog in tarnwick tw_trust_load; do
  [ -x "$bin/$prog" ] || { echo "missing $bin/$prog (build it first)"; exit 1; }
done

work=$(mktemp -d /tmp/tw_trust_bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

display=$((700 + $$ % 200))
while [ -e "/tmp/.X11-unix/X$display" ]; do display=$((display + 1)); done
Xvfb ":$display" -noreset -nolisten tcp -screen 0 1280x800x24 >/dev/null 2>&1 &
pids+=($!)

# A private sound server with a null sink, as on a desktop playing nothing.
mkdir -p "$work/pulse"
HOME=$work/pulse XDG_RUNTIME_DIR=$work/pulse PULSE_RUNTIME_PATH=$work/pulse/run XDG_CONFIG_HOME=$work/pulse/config \
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
  -L "module-null-sink sink_name=bench" -L "module-native-protocol-unix auth-anonymous=1 socket=$work/pulse/native" \
  >/dev/null 2>&1 &
pids+=($!)
export PULSE_SERVER=unix:$work/pulse/native
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done

home=$work/home
mkdir -p "$home/.config/Tarnwick" "$home/run"
chmod 700 "$home/run"
printf '[General]\nserver_audio_enabled=true\n' > "$home/.config/Tarnwick/Tarnwick.conf"
export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_RUNTIME_DIR=$home/run DISPLAY=:$display QT_QPA_PLATFORM=xcb
"$bin/tarnwick" --trust 127.0.0.1 >/dev/null
"$bin/tarnwick" > "$work/desk.log" 2>&1 &
desk=$!
pids+=($desk)
for _ in $(seq 300); do grep -q "TW Server: Listening on" "$work/desk.log" && break; sleep 0.1; done

rss() { awk '$1 == "VmRSS:" { print $2 }' "/proc/$desk/status"; }
"$bin/tw_trust_load" "$seconds" > "$work/load.out" 2>&1 &
load=$!
pids+=($load)
for _ in $(seq 300); do grep -q ADMITTED "$work/load.out" && break; sleep 0.1; done
sleep 2
before=$(rss)
x0=$(xdotool getmouselocation --shell | awk -F= '$1 == "X" { print $2 }')
peak=$before
while kill -0 "$load" 2>/dev/null; do
  now=$(rss)
  [ "$now" -gt "$peak" ] && peak=$now
  sleep 0.2
done
after=$(rss)
sleep 1
x1=$(xdotool getmouselocation --shell | awk -F= '$1 == "X" { print $2 }')

echo "== desktop under load for ${seconds} s (all at once)"
grep -v -e ADMITTED -e LOAD "$work/load.out"
moves=$(awk '$1 == "MOVES" { print $2 }' "$work/load.out")
echo "pointer: moved $((x1 - x0)) px to the right for $moves moves of 1 px sent by the phone"
awk -v b="$before" -v p="$peak" -v a="$after" 'BEGIN {
  printf "memory: VmRSS %.1f MiB before, peak %.1f MiB, %.1f MiB after — growth %.1f MiB (target <= 10 MB)\n",
         b / 1024, p / 1024, a / 1024, (p - b) / 1024 }'
echo "desktop log lines: $(wc -l < "$work/desk.log")"
grep -c "Too many connections without a hello" "$work/desk.log" | sed 's/^/refusal bursts logged: /'
