#!/usr/bin/env bash
# Starts the desktop program. Without a display it says so and runs headless
# on the offscreen platform, still serving its ports.
set -euo pipefail
bin=${1:-build/bin/tarnwick}
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "tarnwick: no display found (DISPLAY is not set) — running headless with the offscreen platform."
  echo "tarnwick: the server still answers on TCP 52001 / UDP 52002; pointer injection needs an X display."
  export QT_QPA_PLATFORM=offscreen
fi
exec "$bin"
