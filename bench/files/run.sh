#!/usr/bin/env bash
# Side by side on loopback: the real desktop program (tarnwick --headless)
# serving our file client, against socat moving the same file with the same
# 1 MiB buffers, in turn within each round, so a machine whose speed drifts
# hits both alike. Downloads and uploads of one file, then the command stream.
# Runs in a private network namespace of its own (needs root or user
# namespaces), so the desktop's fixed ports are ours alone.
#   bench/files/run.sh BUILD_DIR
# TW_BENCH_MB=1024 file size in MiB; TW_BENCH_ROUNDS=11 rounds; TW_BENCH_CMD=1
# adds the command stream; then the files tool's listing bench; TW_BENCH_TMP the folder for the files (/dev/shm when
# it has room, else /tmp). Prints per round MB/s and the ratio ours/socat, the
# CPU seconds each side spent (ours: desktop + client), then median, min and max.
set -euo pipefail
build=$(realpath "${1:-build}")
if [ -z "${TW_FILES_BENCH_NETNS:-}" ]; then
  exec unshare -n env TW_FILES_BENCH_NETNS=1 sh -c 'ip link set lo up && exec bash "$0" "$1"' "$0" "$build"
fi
bin=$build/bin
mb=${TW_BENCH_MB:-1024}
bytes=$((mb * 1024 * 1024))
rounds=${TW_BENCH_ROUNDS:-11}
for tool in socat cmp awk sort /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool"; exit 1; }
done
for prog in tarnwick tw_files_bench_client tw_files_bench_listing; do
  [ -x "$bin/$prog" ] || { echo "missing $bin/$prog (build it first)"; exit 1; }
done

source "$(dirname "$0")/../common/desktop_bench.sh"
bench_work tw_files_bench 4
start_desktop 52005

echo "file of $mb MiB in $tmp, loopback in a private namespace, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
mkdir -p "$work/desk" "$work/up" "$work/phone" "$work/ref"
head -c "$bytes" /dev/urandom >"$work/desk/src.bin"

client() { "$bin/tw_files_bench_client" 127.0.0.1 "$@" 2>>"$work/client.log"; }
p=52099 # for socat; the desktop's own ports are 52001-52007
# socat, one way: the listener reads $1 and sends it, the client writes $2.
# Prints "<seconds> <cpu seconds of both ends>".
socat_copy() {
  /usr/bin/time -f "%U %S" -o "$work/socat-send.cpu" \
    socat -b 1048576 -u OPEN:"$1" TCP-LISTEN:"$p",bind=127.0.0.1,reuseaddr &
  local pid=$!
  sleep 0.2 # a probe connection would take the listener's only accept
  local t0 t1
  t0=$(now)
  /usr/bin/time -f "%U %S" -o "$work/socat-recv.cpu" socat -b 1048576 -u TCP:127.0.0.1:"$p" CREATE:"$2"
  t1=$(now)
  wait "$pid" 2>/dev/null || true
  [ "$(stat -c %s "$2")" = "$bytes" ] || { echo "socat copy short" >&2; exit 1; }
  echo "$(elapsed "$t0" "$t1") $(cat "$work/socat-send.cpu" "$work/socat-recv.cpu" | awk '{ s += $1 + $2 } END { printf "%.2f", s }')"
}
sum() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a + b }'; }

for what in download upload; do : >"$work/$what.ratio"; : >"$work/$what.cpu"; : >"$work/$what.cpuratio"; done
echo "$rounds rounds, each: ours download, socat, ours upload, socat"
echo "cpu: user + system seconds of both ends (ours: the desktop program and the client)"
for round in $(seq "$rounds"); do
  c0=$(cpu_of "$desk_pid")
  read -r _ down_s down_cpu < <(client download "$work/desk/src.bin" "$work/phone") || { echo "download failed"; cat "$work/client.log"; exit 1; }
  c1=$(cpu_of "$desk_pid")
  cmp -s "$work/desk/src.bin" "$work/phone/src.bin" || { echo "download: content differs"; exit 1; }
  read -r ref_down ref_down_cpu < <(socat_copy "$work/desk/src.bin" "$work/ref/dl.bin")
  rm -f "$work/ref/dl.bin"

  c2=$(cpu_of "$desk_pid")
  read -r _ up_s up_cpu < <(client upload "$work/phone/src.bin" "$work/up" src.bin) || { echo "upload failed"; cat "$work/client.log"; exit 1; }
  c3=$(cpu_of "$desk_pid")
  cmp -s "$work/desk/src.bin" "$work/up/src.bin" || { echo "upload: content differs"; exit 1; }
  read -r ref_up ref_up_cpu < <(socat_copy "$work/phone/src.bin" "$work/ref/up.bin")
  rm -f "$work/ref/up.bin" "$work/phone/src.bin" "$work/up/src.bin"

  down_desk=$(elapsed "$c0" "$c1"); up_desk=$(elapsed "$c2" "$c3")
  down_r=$(ratio "$(mbps "$bytes" "$down_s")" "$(mbps "$bytes" "$ref_down")")
  up_r=$(ratio "$(mbps "$bytes" "$up_s")" "$(mbps "$bytes" "$ref_up")")
  echo "$down_r" >>"$work/download.ratio"; echo "$up_r" >>"$work/upload.ratio"
  echo "$down_desk" >>"$work/download.cpu"; echo "$up_desk" >>"$work/upload.cpu"
  ratio "$(sum "$down_desk" "$down_cpu")" "$ref_down_cpu" >>"$work/download.cpuratio"; echo >>"$work/download.cpuratio"
  ratio "$(sum "$up_desk" "$up_cpu")" "$ref_up_cpu" >>"$work/upload.cpuratio"; echo >>"$work/upload.cpuratio"
  printf "  round %2d  download ours %6s MB/s cpu %s+%s  socat %6s MB/s cpu %s  ratio %s | upload ours %6s MB/s cpu %s+%s  socat %6s MB/s cpu %s  ratio %s\n" \
    "$round" "$(mbps "$bytes" "$down_s")" "$down_desk" "$down_cpu" "$(mbps "$bytes" "$ref_down")" "$ref_down_cpu" "$down_r" \
    "$(mbps "$bytes" "$up_s")" "$up_desk" "$up_cpu" "$(mbps "$bytes" "$ref_up")" "$ref_up_cpu" "$up_r"
done
echo "download ratio       $(summary "$work/download.ratio")"
echo "upload   ratio       $(summary "$work/upload.ratio")"
echo "download desktop cpu $(summary "$work/download.cpu") s, cpu ours/socat $(summary "$work/download.cpuratio")"
echo "upload   desktop cpu $(summary "$work/upload.cpu") s, cpu ours/socat $(summary "$work/upload.cpuratio")"
echo "desktop RSS idle $(mib "$desk_idle") MiB, peak $(mib "$(status_kib "$desk_pid" VmHWM)") MiB"

if [ "${TW_BENCH_CMD:-0}" = 1 ]; then
  cmd_bytes=$bytes
  command="head -c $cmd_bytes /dev/zero"
  read -r _ ours_s _ < <(client stream "$command") || { echo "stream failed"; exit 1; }
  socat -b 1048576 -u EXEC:"$command" TCP-LISTEN:"$p",bind=127.0.0.1,reuseaddr &
  socat_pid=$!
  sleep 0.2
  t0=$(now); socat -b 1048576 -u TCP:127.0.0.1:"$p" OPEN:/dev/null; t1=$(now)
  wait "$socat_pid" 2>/dev/null || true
  ref=$(mbps "$cmd_bytes" "$(elapsed "$t0" "$t1")")
  echo "command  ours $(mbps "$cmd_bytes" "$ours_s") MB/s  socat $ref MB/s  ratio $(ratio "$(mbps "$cmd_bytes" "$ours_s")" "$ref")"
fi

# The files tool taking big folders: time to list, the longest the event
# loop stood still, rows kept, memory (the fake desktop's reply is in the
# same process and counts in the peak).
"$bin/tw_files_bench_listing" 20000 100000 200000
