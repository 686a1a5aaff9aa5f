#!/usr/bin/env bash
# Pointer injection on a private X server (Xvfb -noreset):
#  - cost per move, datagram decode -> MouseController -> XTest, against a
#    backend that only counts (wall time, and client instructions with callgrind);
#  - the rate ServerService sustains with injection on, paced and unpaced.
set -uo pipefail
build=$(realpath "${1:-build}")
bench="$build/bin/tw_injection_bench"
[ -x "$bench" ] || { echo "missing $bench (build target tw_injection_bench)"; exit 1; }
command -v Xvfb >/dev/null || { echo "Xvfb is not installed"; exit 1; }

n=$((200 + $$ % 500))
while [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ]; do n=$((n + 1)); done
Xvfb :$n -noreset -nolisten tcp -screen 0 1280x800x24 >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; wait $xvfb 2>/dev/null' EXIT
for _ in $(seq 100); do [ -e /tmp/.X11-unix/X$n ] && break; sleep 0.05; done
export DISPLAY=:$n

for backend in none xtest; do
  "$bench" loop 200000 $backend
  "$bench" loop 200000 $backend predecoded
done
if command -v valgrind >/dev/null; then
  for backend in none xtest; do
    for what in "runLoop decode+dispatch" "runDispatch dispatch predecoded"; do
      set -- $what
      out=$(mktemp)
      valgrind --tool=callgrind --callgrind-out-file="$out" --collect-atstart=no \
        --toggle-collect="*$1*" "$bench" loop 20000 "$backend" ${3:-} >/dev/null 2>&1
      ir=$(grep -m1 '^summary:' "$out" | awk '{print $2}')
      # The warm-up loop is counted too: 21 000 moves in all.
      echo "callgrind $2 -> $backend: $((ir / 21000)) instructions per move (this process only)"
      rm -f "$out"
    done
  done
fi
"$bench" serve 100000 10000 xtest
"$bench" serve 200000 50000 xtest
"$bench" serve 100000 0 xtest
"$bench" serve 100000 0 none
