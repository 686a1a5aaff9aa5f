#!/usr/bin/env bash
# Starts the desktop program. Without a reachable display (DISPLAY unset or
# not answering) the program says so itself and runs headless on the offscreen
# platform, still serving its ports.
set -euo pipefail
bin=${1:-build/bin/tarnwick}
exec "$bin"
