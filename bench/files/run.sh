#!/usr/bin/env bash
# Side by side on loopback: our file server and client against nc moving the
# same file, and our command stream against socat running the same command.
# Prints MB/s, the ratio ours/reference and the server's peak memory.
#   bench/files/run.sh BUILD_DIR        (TW_BENCH_MB=256 for a quicker run)
set -euo pipefail
build=$(realpath "${1:-build}")
bin=$build/bin
mb=${TW_BENCH_MB:-1024}
bytes=$((mb * 1024 * 1024))
for tool in nc socat cmp; do
  command -v "$tool" >/dev/null || { echo "missing $tool"; exit 1; }
done
for prog in tw_files_bench_server tw_files_bench_client tw_files_bench_listing; do
  [ -x "$bin/$prog" ] || { echo "missing $bin/$prog (build the bench targets)"; exit 1; }
done

work=$(mktemp -d /tmp/tw_files_bench.XXXXXX)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' 2>/dev/null \
    || echo $((20000 + RANDOM % 30000))
}
now() { date +%s.%N; }
mbps() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.1f", b / s / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
kib_to_mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
status_kib() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }

start_server() {
  local fp=$1 cp=$2
  "$bin/tw_files_bench_server" "$fp" "$cp" > "$work/server.out" 2>"$work/server.err" &
  server_pid=$!
  for _ in $(seq 100); do
    grep -q ready "$work/server.out" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "server did not start: $(cat "$work/server.err")"; exit 1
}
stop_server() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}
# Runs our client (timed by itself) and prints "<seconds> <client peak KiB>".
run_client() {
  local out
  out=$(/usr/bin/time -f "%M" -o "$work/client.rss" "$bin/tw_files_bench_client" "$@")
  echo "$(echo "$out" | awk '{ print $2 }') $(cat "$work/client.rss")"
}

echo "file of $mb MiB, loopback, $(nproc) cores"
head -c "$bytes" /dev/urandom > "$work/src.bin"
mkdir -p "$work/dl" "$work/up"
cat "$work/src.bin" > /dev/null # into the page cache for both sides alike

report() { # name ours_s ref_s ref_name rss_line
  local ours ref
  ours=$(mbps "$bytes" "$2"); ref=$(mbps "$bytes" "$3")
  printf "%-9s ours %8s MB/s   %-5s %8s MB/s   ratio %s   %s\n" "$1" "$ours" "$4" "$ref" "$(ratio "$ours" "$ref")" "$5"
}

# --- download: our server streams the file to our client
fp=$(free_port); cp=$(free_port)
start_server "$fp" "$cp"
idle=$(status_kib "$server_pid" VmRSS)
read -r ours_s client_kib < <(run_client download "$fp" "$work/src.bin" "$work/dl")
peak=$(status_kib "$server_pid" VmHWM)
stop_server
cmp -s "$work/src.bin" "$work/dl/src.bin" || { echo "download: content differs"; exit 1; }
rm -f "$work/dl/src.bin"
# nc: a listener sends the file, a client writes it
p=$(free_port)
nc -N -l 127.0.0.1 "$p" < "$work/src.bin" &
nc_pid=$!
sleep 0.3
t0=$(now); nc -d 127.0.0.1 "$p" > "$work/dl/nc.bin"; t1=$(now)
wait "$nc_pid" 2>/dev/null || true
[ "$(stat -c %s "$work/dl/nc.bin")" = "$bytes" ] || { echo "nc download short"; exit 1; }
rm -f "$work/dl/nc.bin"
report download "$ours_s" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" nc \
  "server RSS idle $(kib_to_mib "$idle") MiB, peak $(kib_to_mib "$peak") MiB; client peak $(kib_to_mib "$client_kib") MiB"

# --- upload: our client sends the file to our server, which stores it
fp=$(free_port); cp=$(free_port)
start_server "$fp" "$cp"
idle=$(status_kib "$server_pid" VmRSS)
read -r ours_s client_kib < <(run_client upload "$fp" "$work/src.bin" "$work/up" ours.bin)
peak=$(status_kib "$server_pid" VmHWM)
stop_server
cmp -s "$work/src.bin" "$work/up/ours.bin" || { echo "upload: content differs"; exit 1; }
rm -f "$work/up/ours.bin"
p=$(free_port)
nc -l 127.0.0.1 "$p" > "$work/up/nc.bin" &
nc_pid=$!
sleep 0.3
t0=$(now); nc -N 127.0.0.1 "$p" < "$work/src.bin"; wait "$nc_pid" 2>/dev/null || true; t1=$(now)
[ "$(stat -c %s "$work/up/nc.bin")" = "$bytes" ] || { echo "nc upload short"; exit 1; }
rm -f "$work/up/nc.bin"
report upload "$ours_s" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" nc \
  "server RSS idle $(kib_to_mib "$idle") MiB, peak $(kib_to_mib "$peak") MiB; client peak $(kib_to_mib "$client_kib") MiB"

# --- command stream: head -c N /dev/zero through our server to our client
fp=$(free_port); cp=$(free_port)
start_server "$fp" "$cp"
idle=$(status_kib "$server_pid" VmRSS)
read -r ours_s client_kib < <(run_client stream "$cp" "head -c $bytes /dev/zero")
peak=$(status_kib "$server_pid" VmHWM)
stop_server
# socat: the same command on one side, a receiver that drops the bytes on the other
p=$(free_port)
socat -u EXEC:"head -c $bytes /dev/zero" TCP-LISTEN:"$p",bind=127.0.0.1,reuseaddr &
socat_pid=$!
sleep 0.3 # a probe connection would take the listener's only accept
t0=$(now); socat -u TCP:127.0.0.1:"$p" OPEN:/dev/null; t1=$(now)
wait "$socat_pid" 2>/dev/null || true
report command "$ours_s" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" socat \
  "server RSS idle $(kib_to_mib "$idle") MiB, peak $(kib_to_mib "$peak") MiB; client peak $(kib_to_mib "$client_kib") MiB"

# The files tool taking big folders: time to list, the longest the event
# loop stood still, rows kept, memory (the fake desktop's reply is in the
# same process and counts in the peak).
"$bin/tw_files_bench_listing" 20000 100000 200000
