#!/usr/bin/env bash
# The web remote's added latency on loopback: headless chromium touched over
# DevTools, the page's WebSocket to an in-process WebRemoteServer, the pointer
# moved through XTest on a private Xvfb. Runs in a network namespace of its
# own when it can (root), so nothing leaves this machine.
set -uo pipefail
build=$(realpath "${1:-build}")
samples=${2:-300}
bench="$build/bin/tw_web_remote_bench"
[ -x "$bench" ] || { echo "missing $bench (build target tw_web_remote_bench)"; exit 1; }
command -v Xvfb >/dev/null || { echo "Xvfb is not installed"; exit 1; }
command -v chromium >/dev/null || { echo "chromium is not installed"; exit 1; }

n=$((300 + $$ % 500))
while [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ]; do n=$((n + 1)); done
Xvfb :$n -noreset -nolisten tcp -screen 0 1280x800x24 >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; wait $xvfb 2>/dev/null' EXIT
for _ in $(seq 100); do [ -e /tmp/.X11-unix/X$n ] && break; sleep 0.05; done
export DISPLAY=:$n QT_QPA_PLATFORM=offscreen

run() {
  if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then
    unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' "$bench" "$@" 2>/dev/null
  else
    "$bench" "$@" 2>/dev/null
  fi
}
run server "$samples"
run "$samples"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
