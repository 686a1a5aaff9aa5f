#!/usr/bin/env bash
# Input server: 100 000 move datagrams from a second process, paced at
# 10 000/s and then unpaced.
build=${1:-build}
"$build/bin/tw_input_bench" 100000 10000
"$build/bin/tw_input_bench" 100000 0
