#!/usr/bin/env bash
# Runs every benchmark script (bench/*/run.sh) against the given build folder.
set -uo pipefail
build=$(realpath "${1:-build}")
cd "$(dirname "$0")"
for script in */run.sh; do
  echo "=== ${script%/run.sh}"
  bash "$script" "$build" || echo "(${script} failed with $?)"
done
