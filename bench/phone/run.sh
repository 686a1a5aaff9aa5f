#!/usr/bin/env bash
# Trackpad: paint time per frame at 412 × 915, the time from a touch event
# reaching the trackpad to its datagram arriving on loopback, a 120 Hz finger
# with the trail on and off beside a bare sender, and an idle trackpad's
# wake-ups. On a private Xvfb when there is one (the program's real painting
# and flushing path), else offscreen.
#   run.sh [build folder] [stream seconds] [idle seconds]
build=${1:-build}
stream=${2:-5}
idle=${3:-10}
bench="$build/bin/tw_trackpad_bench"
if command -v Xvfb >/dev/null; then
    display=90
    while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
    Xvfb ":$display" -screen 0 600x1000x24 -noreset -nolisten tcp >/dev/null 2>&1 &
    xvfb=$!
    trap 'kill $xvfb 2>/dev/null; wait $xvfb 2>/dev/null' EXIT
    for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done
    DISPLAY=":$display" QT_QPA_PLATFORM=xcb "$bench" 2000 2000 "$stream" "$idle" 2>/dev/null
else
    QT_QPA_PLATFORM=offscreen "$bench" 2000 2000 "$stream" "$idle" 2>/dev/null
fi
