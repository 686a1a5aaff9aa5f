#!/bin/sh
# Three hosts on one private bridge, for the cross-host discovery test:
#   <prefix>-desk 10.77.0.1   <prefix>-phone 10.77.0.2   <prefix>-intr 10.77.0.3
# The bridge lives in a fourth namespace, <prefix>-sw, so nothing is added to
# the caller's own network namespace. Needs root.
#
#   netns-discovery.sh up      (re)creates them
#   netns-discovery.sh down    ends what still runs inside them and removes them
#   netns-discovery.sh run CMD runs CMD with the namespaces up, removing them
#                              afterwards whatever happens
set -eu

PREFIX=${TW_NETNS_PREFIX:-twd}
NET=10.77.0
HOSTS="desk:1 phone:2 intr:3"

down() {
    for name in desk phone intr sw; do
        ns="$PREFIX-$name"
        ip netns list | grep -q "^$ns\b" || continue
        # Only processes left inside our own namespaces.
        for pid in $(ip netns pids "$ns" 2>/dev/null); do
            kill -9 "$pid" 2>/dev/null || true
        done
        ip netns del "$ns" 2>/dev/null || true
    done
}

up() {
    down
    ip netns add "$PREFIX-sw"
    ip -n "$PREFIX-sw" link add br0 type bridge
    ip -n "$PREFIX-sw" link set br0 up
    for host in $HOSTS; do
        name=${host%%:*}
        n=${host##*:}
        ns="$PREFIX-$name"
        ip netns add "$ns"
        ip -n "$PREFIX-sw" link add "v-$name" type veth peer name eth0 netns "$ns"
        ip -n "$PREFIX-sw" link set "v-$name" master br0 up
        ip -n "$ns" link set lo up
        ip -n "$ns" addr add "$NET.$n/24" broadcast "$NET.255" dev eth0
        ip -n "$ns" link set eth0 up
    done
}

case "${1:-}" in
    up) up ;;
    down) down ;;
    run)
        shift
        trap down EXIT INT TERM
        up
        "$@"
        ;;
    *)
        echo "usage: $0 up|down|run CMD..." >&2
        exit 2
        ;;
esac
