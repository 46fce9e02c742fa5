#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each in turn.
#
#   scripts/fuzz.sh SECONDS   fuzz each target that long on a copy of its
#                             corpus (fuzz/corpus/TARGET); findings stay in
#                             build-fuzz/findings/, new inputs are not kept
#   scripts/fuzz.sh replay    run each target once over its corpus (CI)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
mode=${1:-180}
build=${FENLO_FUZZ_BUILD_DIR:-$root/build-fuzz}
CXX=clang++-14 CC=clang-14 cmake -S . -B "$build" -G Ninja -DFENLO_FUZZ=ON -DFENLO_TESTS=OFF \
  ${CMAKE_CXX_COMPILER_LAUNCHER:+-DCMAKE_CXX_COMPILER_LAUNCHER=$CMAKE_CXX_COMPILER_LAUNCHER} >/dev/null
ninja -C "$build" fuzzers >/dev/null
status=0
for corpus in fuzz/corpus/*/; do
  target=$(basename "$corpus")
  if [[ $mode == replay ]]; then
    "$build/fuzz/$target" -runs=0 "$corpus" 2>&1 | tail -n 1 | sed "s/^/$target: /" || status=1
    continue
  fi
  work=$build/work/$target findings=$build/findings/$target
  rm -rf "$work" && mkdir -p "$work" "$findings" && cp "$corpus"/* "$work"/
  if "$build/fuzz/$target" -max_total_time="$mode" -print_final_stats=1 -artifact_prefix="$findings/" \
    "$work" >"$build/$target.log" 2>&1; then
    echo "$target: $(grep -E '^stat::number_of_executed_units' "$build/$target.log" | awk '{print $2}') runs, no finding"
  else
    echo "$target: FINDING, see $build/$target.log and $findings"
    status=1
  fi
done
exit $status
