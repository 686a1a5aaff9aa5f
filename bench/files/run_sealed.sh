#!/usr/bin/env bash
# What TLS costs the file service: downloads and uploads of one file through
# our server and client in plain and in TLS, against socat moving the same
# file with the same 1 MiB buffers, in turn within each round. The server and
# the client are separate programs (tw_files_bench_sealed) on loopback, in a
# private network namespace of their own (needs root or user namespaces).
#   bench/files/run_sealed.sh BUILD_DIR
# TW_BENCH_MB=1024 file size in MiB; TW_BENCH_ROUNDS=5 rounds; TW_BENCH_TMP the
# folder for the files (/dev/shm when it has room, else /tmp). Prints per round
# MB/s of each and the ratios TLS/plain and plain/socat, then median, min, max.
set -euo pipefail
build=$(realpath "${1:-build}")
if [ -z "${TW_FILES_BENCH_NETNS:-}" ]; then
  exec unshare -n env TW_FILES_BENCH_NETNS=1 sh -c 'ip link set lo up && exec bash "$0" "$1"' "$0" "$build"
fi
bin=$build/bin
mb=${TW_BENCH_MB:-1024}
bytes=$((mb * 1024 * 1024))
rounds=${TW_BENCH_ROUNDS:-5}
for tool in socat cmp awk sort /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool"; exit 1; }
done
prog=$bin/tw_files_bench_sealed
[ -x "$prog" ] || { echo "missing $prog (build it first)"; exit 1; }

source "$(dirname "$0")/../common/desktop_bench.sh"
bench_work tw_files_bench_sealed 4
plain_pid=""; sealed_pid=""
stop_servers() {
  for pid in $plain_pid $sealed_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  cleanup
}
trap stop_servers EXIT

desk_ini=$work/desktop.ini; phone_ini=$work/phone.ini
desk_key=$("$prog" key "$desk_ini"); phone_key=$("$prog" key "$phone_ini")
"$prog" serve "$desk_ini" 52105 52106 - >"$work/plain.log" 2>&1 &
plain_pid=$!
"$prog" serve "$desk_ini" 52205 52206 "$phone_key" >"$work/sealed.log" 2>&1 &
sealed_pid=$!
wait_port 52105 && wait_port 52205 || { echo "the servers did not start:"; cat "$work"/*.log; exit 1; }

echo "file of $mb MiB in $tmp, loopback in a private namespace, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
mkdir -p "$work/desk" "$work/up" "$work/phone" "$work/ref"
head -c "$bytes" /dev/urandom >"$work/desk/src.bin"

# client download|upload plain|sealed ARGS...: "<bytes> <seconds> <cpu>"
client() {
  local what=$1 form=$2; shift 2
  if [ "$form" = plain ]; then
    "$prog" "$what" "$phone_ini" 52105 - "$@" 2>>"$work/client.log"
  else
    "$prog" "$what" "$phone_ini" 52205 "$desk_key" "$@" 2>>"$work/client.log"
  fi
}
p=52099
# socat, one way: the listener reads $1 and sends it, the client writes $2; prints seconds.
socat_copy() {
  socat -b 1048576 -u OPEN:"$1" TCP-LISTEN:"$p",bind=127.0.0.1,reuseaddr &
  local pid=$!
  sleep 0.2 # a probe connection would take the listener's only accept
  local t0 t1
  t0=$(now)
  socat -b 1048576 -u TCP:127.0.0.1:"$p" CREATE:"$2"
  t1=$(now)
  wait "$pid" 2>/dev/null || true
  [ "$(stat -c %s "$2")" = "$bytes" ] || { echo "socat copy short" >&2; exit 1; }
  elapsed "$t0" "$t1"
}

for f in down.sealed down.plain up.sealed up.plain; do : >"$work/$f.ratio"; done
echo "$rounds rounds, each: download plain, TLS, socat; upload plain, TLS, socat"
for round in $(seq "$rounds"); do
  declare -A s
  for form in plain sealed; do
    read -r _ s[down.$form] _ < <(client download "$form" "$work/desk/src.bin" "$work/phone") \
      || { echo "$form download failed"; cat "$work/client.log"; exit 1; }
    cmp -s "$work/desk/src.bin" "$work/phone/src.bin" || { echo "$form download: content differs"; exit 1; }
    read -r _ s[up.$form] _ < <(client upload "$form" "$work/phone/src.bin" "$work/up" src.bin) \
      || { echo "$form upload failed"; cat "$work/client.log"; exit 1; }
    cmp -s "$work/desk/src.bin" "$work/up/src.bin" || { echo "$form upload: content differs"; exit 1; }
    rm -f "$work/up/src.bin"
    [ "$form" = plain ] && rm -f "$work/phone/src.bin"
  done
  s[down.socat]=$(socat_copy "$work/desk/src.bin" "$work/ref/dl.bin")
  s[up.socat]=$(socat_copy "$work/phone/src.bin" "$work/ref/up.bin")
  rm -f "$work/ref/dl.bin" "$work/ref/up.bin" "$work/phone/src.bin"
  line="  round $round"
  for what in down up; do
    plain=$(mbps "$bytes" "${s[$what.plain]}"); sealed=$(mbps "$bytes" "${s[$what.sealed]}"); ref=$(mbps "$bytes" "${s[$what.socat]}")
    ratio "$sealed" "$plain" >>"$work/$what.sealed.ratio"; echo >>"$work/$what.sealed.ratio"
    ratio "$plain" "$ref" >>"$work/$what.plain.ratio"; echo >>"$work/$what.plain.ratio"
    line+=$(printf "  %-4s plain %6s TLS %6s socat %6s MB/s  TLS/plain %s plain/socat %s |" "$what" "$plain" "$sealed" "$ref" \
      "$(ratio "$sealed" "$plain")" "$(ratio "$plain" "$ref")")
  done
  echo "$line"
done
echo "download TLS/plain   $(summary "$work/down.sealed.ratio")"
echo "upload   TLS/plain   $(summary "$work/up.sealed.ratio")"
echo "download plain/socat $(summary "$work/down.plain.ratio")"
echo "upload   plain/socat $(summary "$work/up.plain.ratio")"
