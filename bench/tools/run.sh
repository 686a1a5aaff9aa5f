#!/usr/bin/env bash
# The phone's files tool and command stream against the running desktop
# program, side by side with nc and socat moving the same bytes in the same
# run. Runs in a private network namespace of its own (needs root or user
# namespaces), so the desktop's fixed ports are ours alone.
#   bench/tools/run.sh BUILD_DIR
# TW_BENCH_MB=1024 file size in MiB; TW_BENCH_FILE_RUNS=3 rounds of download
# and upload per side; TW_BENCH_RUNS=10 command runs per side;
# TW_BENCH_CMD_BYTES=200000000 bytes the command writes; TW_BENCH_TMP the
# folder for the files (/dev/shm when it has room, else /tmp).
set -euo pipefail
build=$(realpath "${1:-build}")
if [ -z "${TW_TOOLS_BENCH_NETNS:-}" ]; then
  exec unshare -n env TW_TOOLS_BENCH_NETNS=1 sh -c 'ip link set lo up && exec bash "$0" "$1"' "$0" "$build"
fi
bin=$build/bin
mb=${TW_BENCH_MB:-1024}
bytes=$((mb * 1024 * 1024))
runs=${TW_BENCH_RUNS:-10}
file_runs=${TW_BENCH_FILE_RUNS:-3}
cmd_bytes=${TW_BENCH_CMD_BYTES:-200000000}
for tool in nc socat cmp awk sort; do
  command -v "$tool" >/dev/null || { echo "missing $tool"; exit 1; }
done
for prog in tarnwick tw_tools_bench; do
  [ -x "$bin/$prog" ] || { echo "missing $bin/$prog (build it first)"; exit 1; }
done

source "$(dirname "$0")/../common/desktop_bench.sh"
bench_work tw_tools_bench 5
start_desktop 52001

echo "file of $mb MiB in $tmp, loopback in a private namespace, $(nproc) cores"
mkdir -p "$work/desk" "$work/desk-up" "$work/phone" "$work/nc"
head -c "$bytes" /dev/urandom >"$work/desk/src.bin"
cat "$work/desk/src.bin" >/dev/null # in the page cache for both sides alike

p=52099 # for nc and socat; the desktop's own ports are 52001-52007
: >"$work/download.ratio"
: >"$work/upload.ratio"
echo "files: $file_runs rounds, each ours then nc"
for round in $(seq "$file_runs"); do
  # ours: the files tool downloads src.bin, then sends it back to desk-up
  HOME=$work/phone-home XDG_CONFIG_HOME=$work/phone-home/config \
    "$bin/tw_tools_bench" files "$work/desk" src.bin "$work/desk-up" "$work/phone" >"$work/files.out" 2>>"$work/phone.log" \
    || { echo "files tool bench failed:"; tail -5 "$work/phone.log"; exit 1; }
  cmp -s "$work/desk/src.bin" "$work/phone/src.bin" || { echo "download: content differs"; exit 1; }
  cmp -s "$work/desk/src.bin" "$work/desk-up/src.bin" || { echo "upload: content differs"; exit 1; }
  rm -f "$work/phone/src.bin" "$work/desk-up/src.bin"

  # nc: the same file, a listener sends and a client writes, then the reverse
  nc -N -l 127.0.0.1 "$p" <"$work/desk/src.bin" &
  nc_pid=$!
  sleep 0.3 # a probe connection would take the listener's only accept
  t0=$(now); nc -d 127.0.0.1 "$p" >"$work/nc/dl.bin"; t1=$(now)
  wait "$nc_pid" 2>/dev/null || true
  [ "$(stat -c %s "$work/nc/dl.bin")" = "$bytes" ] || { echo "nc download short"; exit 1; }
  nc_down=$(elapsed "$t0" "$t1")
  nc -l 127.0.0.1 "$p" >"$work/nc/up.bin" &
  nc_pid=$!
  sleep 0.3
  t0=$(now); nc -N 127.0.0.1 "$p" <"$work/nc/dl.bin"; wait "$nc_pid" 2>/dev/null || true; t1=$(now)
  [ "$(stat -c %s "$work/nc/up.bin")" = "$bytes" ] || { echo "nc upload short"; exit 1; }
  nc_up=$(elapsed "$t0" "$t1")
  rm -f "$work/nc/dl.bin" "$work/nc/up.bin"

  for what in download upload; do
    line=$(grep "^$what " "$work/files.out")
    ours=$(mbps "$bytes" "$(field "$line" seconds)")
    if [ "$what" = download ]; then ref=$(mbps "$bytes" "$nc_down"); else ref=$(mbps "$bytes" "$nc_up"); fi
    ratio "$ours" "$ref" >>"$work/$what.ratio"; echo >>"$work/$what.ratio"
    printf "  %-8s files tool %7s MB/s  nc %7s MB/s  ratio %s  cpu %ss  phone RSS start %s peak %s end %s MiB\n" \
      "$what" "$ours" "$ref" "$(ratio "$ours" "$ref")" "$(field "$line" cpu)" \
      "$(mib "$(field "$line" rss_start)")" "$(mib "$(field "$line" rss_peak)")" "$(mib "$(field "$line" rss_end)")"
  done
done
echo "download ratio $(summary "$work/download.ratio")"
echo "upload   ratio $(summary "$work/upload.ratio")"
echo "desktop RSS idle $(mib "$desk_idle") MiB, peak $(mib "$(status_kib "$desk_pid" VmHWM)") MiB"

# --- command stream: ours and socat in turn, runs times each
command="head -c $cmd_bytes /dev/zero"
echo "command: $command, $runs runs each, in turn"
: >"$work/ours.txt"
: >"$work/socat.txt"
: >"$work/ratio.txt"
for i in $(seq "$runs"); do
  line=$(HOME=$work/phone-home XDG_CONFIG_HOME=$work/phone-home/config "$bin/tw_tools_bench" stream "$command" 2>>"$work/phone.log") \
    || { echo "stream run $i failed"; exit 1; }
  [ "$(field "$line" bytes)" = "$cmd_bytes" ] || { echo "stream run $i short: $line"; exit 1; }
  ours=$(mbps "$cmd_bytes" "$(field "$line" seconds)")
  socat -u EXEC:"$command" TCP-LISTEN:"$p",bind=127.0.0.1,reuseaddr &
  socat_pid=$!
  sleep 0.2 # a probe connection would take the listener's only accept
  t0=$(now); socat -u TCP:127.0.0.1:"$p" OPEN:/dev/null; t1=$(now)
  wait "$socat_pid" 2>/dev/null || true
  ref=$(mbps "$cmd_bytes" "$(elapsed "$t0" "$t1")")
  echo "$ours" >>"$work/ours.txt"
  echo "$ref" >>"$work/socat.txt"
  ratio "$ours" "$ref" >>"$work/ratio.txt"; echo >>"$work/ratio.txt"
  printf "  run %2d  ours %7s MB/s (cpu %ss, RSS peak %s MiB)  socat %7s MB/s  ratio %s\n" "$i" "$ours" \
    "$(field "$line" cpu)" "$(mib "$(field "$line" rss_peak)")" "$ref" "$(ratio "$ours" "$ref")"
done
echo "command  ours  MB/s $(summary "$work/ours.txt")"
echo "command  socat MB/s $(summary "$work/socat.txt")"
echo "command  ratio      $(summary "$work/ratio.txt")"
