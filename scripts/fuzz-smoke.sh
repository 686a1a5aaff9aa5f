#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in their own folder and runs each
# for a few seconds on its seed corpus. Any crash or broken invariant fails.
#   scripts/fuzz-smoke.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-fuzz}
seconds=${2:-5}

for tool in clang clang++; do
  command -v "$tool" >/dev/null || { echo "fuzz-smoke: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

if [ ! -f "$build/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTW_BUILD_FUZZ=ON -DTW_BUILD_TESTS=OFF -DTW_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build" --target fuzzers -j "$(nproc)"

failed=0
targets=$(awk '/^[a-z]/ {print $1}' "$root/fuzz/targets.txt")
for target in $targets; do
  corpus="$root/fuzz/corpus/$target"
  work=$(mktemp -d)
  # New inputs go to a scratch folder: the checked-in corpus stays as it is.
  if "$build/bin/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 \
       -artifact_prefix="$work/" "$work" "$corpus" >"$work/log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log")
    echo "fuzz-smoke: $target: $runs runs, no findings"
  else
    echo "fuzz-smoke: $target: FAILED" >&2
    grep -E "ERROR|invariant|runtime error|SUMMARY|Test unit written" "$work/log" >&2 || tail -20 "$work/log" >&2
    failed=1
  fi
  rm -rf "$work"
done
exit $failed
