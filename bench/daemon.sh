#!/usr/bin/env bash
# The daemon's four figures in one run, each beside its reference:
#   1. resident memory of the idle supervisor after its first cycle
#   2. its context switches while idle
#   3. CPU of `fenlo rotate` with two certificates due
#   4. the cost of starting one silent child through the agent's runner
#
#   bench/daemon.sh [IDLE_SECONDS]   (default 60; needs root for the sandbox)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export FENLO_BUILD_DIR=${FENLO_BUILD_DIR:-$root/build}
idle=${1:-60}

agentd=$("$root/bench/agentd.sh" "$idle")
rss=$(sed -n 's/.*idle RSS \([0-9]*\) KiB.*/\1/p' <<<"$agentd")
peak=$(sed -n 's/.*peak RSS \([0-9]*\) KiB.*/\1/p' <<<"$agentd")
switches=$(sed -n 's/.*context switches \([0-9]*\).*/\1/p' <<<"$agentd")
rotate=$("$root/bench/rotate.sh" 9 | awk '/CPU of fenlo rotate/ { print $(NF-4) }')
child=$("$FENLO_BUILD_DIR/tests/spawntime" 500 /usr/bin/true | awk '$1 == "silent" { print $2 }')

printf '%-58s %12s %14s\n' "figure" "now" "target"
printf '%-58s %8s KiB %10s KiB\n' "supervisor resident memory, idle after the first cycle" "$rss" "< 4096"
printf '%-58s %8s KiB %14s\n' "  (its peak, start-up included)" "$peak" "-"
printf '%-58s %12s %14s\n' "context switches while idle for ${idle} s" "$switches" "0"
printf '%-58s %9s ms %11s ms\n' "CPU of fenlo rotate, two certificates due" "$rotate" "< 35"
printf '%-58s %9s ms %11s ms\n' "a silent child through the runner (median of 500)" "$child" "< 1.5"
