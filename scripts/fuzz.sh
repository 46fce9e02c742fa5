#!/usr/bin/env bash
# Runs each libFuzzer target in turn, built in the clang sanitizer tree
# (scripts/build.sh --sanitize, ${FENLO_FUZZ_BUILD_DIR:-build-asan}), so
# after scripts/test.sh nothing is compiled again.
#
#   scripts/fuzz.sh SECONDS   fuzz each target that long on a copy of its
#                             corpus (fuzz/corpus/TARGET); findings stay in
#                             BUILD/findings/, new inputs are not kept
#   scripts/fuzz.sh replay    run each target once over every input of its
#                             corpus, no mutation (CI)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
mode=${1:-180}
build=$(realpath -m "${FENLO_FUZZ_BUILD_DIR:-build-asan}")
FENLO_BUILD_DIR=$build scripts/build.sh --sanitize fuzzers >/dev/null
status=0 inputs=0
for corpus in fuzz/corpus/*/; do
  target=$(basename "$corpus")
  if [[ $mode == replay ]]; then
    count=$(find "$corpus" -type f | wc -l)
    inputs=$((inputs + count))
    if "$build/fuzz/$target" -runs=0 "$corpus" >"$build/$target.log" 2>&1; then
      echo "$target: $count inputs, $(tail -n 1 "$build/$target.log")"
    else
      echo "$target: FAILED over its corpus, see $build/$target.log:"
      tail -n 40 "$build/$target.log"
      status=1
    fi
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
[[ $mode == replay ]] && echo "replayed $inputs inputs"
exit $status
