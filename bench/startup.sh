#!/usr/bin/env bash
# Whole-process wall time and peak resident memory of `fenlo version` and
# `fenlo status --json`, as medians over several runs. The status runs use
# fake host tools inside the black-box sandbox, so no real tool is timed and
# the machine is not touched. Then the status time as a share of the same
# child commands run one after another by sh: status runs its probes at
# once, so it should take at most 0.6 of that.
#
#   bench/startup.sh [RUNS]     (default 21; needs root for the sandbox)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export FENLO_BUILD_DIR=${FENLO_BUILD_DIR:-$root/build}
runs=${1:-21}
source "$root/tests/blackbox/harness.sh"
bb_init
for tool in ip systemctl pacman dpkg; do bb_fake "$tool" 'exit 1'; done
bb_sh 'mkdir -p /etc/fenlo/tls && testcert --cn c --hours 500 --cert /etc/fenlo/tls/client.crt && cp /etc/fenlo/tls/client.crt /etc/fenlo/tls/host.crt'

# measure LABEL CMD...: runs CMD `runs` times inside the sandbox and prints
# the median wall time (microsecond clock) and median peak RSS (KiB); the
# wall time is left in median_us.
measure() {
  local label=$1
  shift
  local out="$BB_DIR/bench-$label"
  bb_exec bash -c '
    runs=$1 out=$2; shift 2
    for ((i = 0; i < runs; i++)); do
      start=$EPOCHREALTIME
      /usr/bin/time -f "%M" -o "$out.rss" "$@" >/dev/null
      end=$EPOCHREALTIME
      echo "$(( (${end/./} - ${start/./}) )) $(cat "$out.rss")"
    done' bench "$runs" "$out" "$@" >"$out"
  local us kib
  us=$(sort -n -k1 "$out" | awk -v n="$runs" 'NR == int((n + 1) / 2) { print $1 }')
  kib=$(sort -n -k2 "$out" | awk -v n="$runs" 'NR == int((n + 1) / 2) { print $2 }')
  printf '%-22s median wall %7.2f ms   median peak RSS %6s KiB (%s runs)\n' "$label" "$(awk -v u="$us" "BEGIN { print u / 1000 }")" "$kib" "$runs"
  median_us=$us
}

measure "fenlo version" fenlo version
measure "fenlo status --json" fenlo status --json
status_us=$median_us

# The child commands of one status run, as the fakes recorded them, in turn.
: >"$BB_DIR/calls"
bb_exec fenlo status --json >/dev/null
sort "$BB_DIR/calls" >"$BB_DIR/status-calls"
in_turn=$(sed 's/$/;/' "$BB_DIR/status-calls" | tr '\n' ' ')
at_once=$(sed 's/$/ \&/' "$BB_DIR/status-calls" | tr '\n' ' ')
echo "status runs: $in_turn"
measure "the same by sh" sh -c "$in_turn true"
# The floor for any program that runs these children: sh starting them all at
# once and waiting. Its share of the in-turn time is what the cores allow;
# with as many cores as children it nears one child's time.
measure "the same at once by sh" sh -c "$at_once wait"
# The ratios from runs that alternate, so that all see the same load on a
# shared machine: the medians of status / the same by sh in turn, and of
# the same at once / in turn.
bb_exec bash -c '
  runs=$1 list=$2 parallel=$3
  for ((i = 0; i < runs; i++)); do
    start=$EPOCHREALTIME
    fenlo status --json >/dev/null
    mid=$EPOCHREALTIME
    sh -c "$list true" >/dev/null 2>&1
    end=$EPOCHREALTIME
    sh -c "$parallel wait" >/dev/null 2>&1
    last=$EPOCHREALTIME
    echo "$((${mid/./} - ${start/./})) $((${end/./} - ${mid/./})) $((${last/./} - ${end/./}))"
  done' bench "$runs" "$in_turn" "$at_once" >"$BB_DIR/pairs"
median() { sort -g | awk -v n="$runs" 'NR == int((n + 1) / 2)'; }
ratio=$(awk '{ print $1 / $2 }' "$BB_DIR/pairs" | median)
floor=$(awk '{ print $3 / $2 }' "$BB_DIR/pairs" | median)
printf 'fenlo status --json / the same commands in turn: %.2f (reference: at most 0.6; median of %s alternating runs)\n' \
  "$ratio" "$runs"
printf 'the same at once by sh / in turn: %.2f (the floor on this machine'"'"'s %s cores)\n' "$floor" "$(nproc)"
