#!/usr/bin/env bash
# Input server: 100 000 move datagrams from a second process, plain and then
# sealed, paced at 1 000/s (latency as a phone sends), 10 000/s and unpaced.
build=${1:-build}
"$build/bin/tw_input_bench" 20000 1000
"$build/bin/tw_input_bench" 100000 10000
"$build/bin/tw_input_bench" 100000 0
# Two-finger swipes to wheel clicks at the scroll speeds 0.3, 1.7 and 3.0.
"$build/bin/tw_scroll_bench"
