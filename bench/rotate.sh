#!/usr/bin/env bash
# CPU time of `fenlo rotate` with both certificates due, against the
# loopback provisioning server (two mutual-TLS signing exchanges), as the
# median of RUNS runs (default 9) from `perf stat`'s task clock.
#
#   bench/rotate.sh [RUNS]     (needs root for the sandbox)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export FENLO_BUILD_DIR=${FENLO_BUILD_DIR:-$root/build}
runs=${1:-9}
source "$root/tests/blackbox/harness.sh"
source "$root/tests/blackbox/provserver.sh"
bb_init
ps_start
ps_due_pairs
ms=()
for _ in $(seq "$runs"); do
  ps_restore_pairs
  ms+=("$(bb_exec perf stat -x, -e task-clock fenlo rotate 2>&1 >/dev/null | awk -F, '/task-clock/ { printf "%.1f", $1 }')")
done
ps_stop
median=$(printf '%s\n' "${ms[@]}" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
printf '%-52s %8s %10s\n' "figure" "now" "reference"
printf '%-52s %6s ms %7s ms\n' "CPU of fenlo rotate, two certificates due (median)" "$median" "< 35"
