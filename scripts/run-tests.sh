#!/usr/bin/env bash
# Runs every test (unit, integration, e2e) from the given build folder.
set -euo pipefail
build=${1:-build}
export QT_QPA_PLATFORM=offscreen
# No session bus or sound server is needed by the tests; keep Qt quiet about it.
export QT_LOGGING_RULES="qt.qpa.*=false;qt.multimedia.*=false"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 600
