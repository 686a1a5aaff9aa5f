#!/usr/bin/env bash
# Trackpad: paint time per frame at 412 × 915, and the time from a touch
# event reaching the trackpad to its datagram arriving on loopback.
build=${1:-build}
QT_QPA_PLATFORM=offscreen "$build/bin/tw_trackpad_bench" 2>/dev/null
