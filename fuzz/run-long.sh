#!/usr/bin/env bash
# Runs every fuzz target for SECONDS (default 600), two at a time at the
# lowest priority, new inputs and findings under OUT, and prints per target
# the executions, executions per second (wall clock and CPU) and findings.
#   fuzz/run-long.sh [SECONDS] [OUT] [BUILD_DIR]
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
out=${2:-/tmp/tw-fuzz-long}
build=${3:-$root/build-fuzz}
mapfile -t targets < <(awk '/^[a-z]/ {print $1}' "$root/fuzz/targets.txt")
mkdir -p "$out"

run() {
  local t=$1
  mkdir -p "$out/$t-new"
  local start=$(date +%s)
  # Leaks are still checked after each input; the one scan at exit of a
  # heap grown over ten minutes takes minutes more at the lowest priority.
  LSAN_OPTIONS=leak_check_at_exit=0 /usr/bin/time -f '%U %S' -o "$out/$t.cpu" nice -n 19 "$build/bin/fuzz_$t" \
    -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$out/$t-" \
    "$out/$t-new" "$root/fuzz/corpus/$t" >"$out/$t.log" 2>&1
  echo $(( $(date +%s) - start )) >"$out/$t.wall"
}

# Two workers, each taking every other target.
( for ((i = 0; i < ${#targets[@]}; i += 2)); do run "${targets[i]}"; done ) &
( for ((i = 1; i < ${#targets[@]}; i += 2)); do run "${targets[i]}"; done ) &
wait

printf '%-16s %12s %8s %10s %8s  %s\n' target executions wall_s exec/s cpu_s findings
for t in "${targets[@]}"; do
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$t.log")
  wall=$(cat "$out/$t.wall")
  cpu=$(awk '{printf "%.0f", $1 + $2}' "$out/$t.cpu" 2>/dev/null)
  findings=$(ls "$out" | grep -cE "^$t-(crash|leak|oom|timeout)-")
  printf '%-16s %12s %8s %10s %8s  %s\n' "$t" "${runs:-?}" "$wall" \
    "$(( ${runs:-0} / (wall > 0 ? wall : 1) ))" "${cpu:-?}" "$findings"
done
