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
#   scripts/fuzz.sh grow RUNS [TARGET...]
#                             fuzz each target (all by default) for RUNS
#                             executions on a copy of its corpus, then
#                             merge what it reached back into fuzz/corpus,
#                             minimised (-merge=1), so replay covers it
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
mode=${1:-180}
build=$(realpath -m "${FENLO_FUZZ_BUILD_DIR:-build-asan}")
FENLO_BUILD_DIR=$build scripts/build.sh --sanitize fuzzers >/dev/null
status=0 inputs=0

# fuzz_copy TARGET LIMIT: fuzzes TARGET on a fresh copy of its corpus
# (BUILD/work/TARGET) until LIMIT (a libFuzzer flag) stops it; a finding
# is reported and fails the call.
fuzz_copy() {
  local target=$1 limit=$2
  local work=$build/work/$target findings=$build/findings/$target
  rm -rf "$work" && mkdir -p "$work" "$findings" && cp "fuzz/corpus/$target"/* "$work"/
  "$build/fuzz/$target" "$limit" -print_final_stats=1 -artifact_prefix="$findings/" "$work" \
    >"$build/$target.log" 2>&1 && return 0
  echo "$target: FINDING, see $build/$target.log and $findings"
  return 1
}
runs_of() { grep -E '^stat::number_of_executed_units' "$build/$1.log" | awk '{print $2}'; }

if [[ $mode == grow ]]; then
  runs=${2:?grow needs a number of runs}
  shift 2
  targets=("$@")
  ((${#targets[@]})) || targets=($(ls fuzz/corpus))
  for target in "${targets[@]}"; do
    corpus=fuzz/corpus/$target work=$build/work/$target
    fuzz_copy "$target" -runs="$runs" || { status=1; continue; }
    rm -rf "$work.merged" && mkdir -p "$work.merged"
    "$build/fuzz/$target" -merge=1 "$work.merged" "$work" >"$build/$target.merge.log" 2>&1
    rm -rf "$corpus" && mv "$work.merged" "$corpus"
    echo "$target: $(runs_of "$target") runs," \
      "$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$build/$target.log" | tail -n 1), $(ls "$corpus" | wc -l) inputs kept"
  done
  exit $status
fi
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
  if fuzz_copy "$target" -max_total_time="$mode"; then
    echo "$target: $(runs_of "$target") runs, no finding"
  else
    status=1
  fi
done
[[ $mode == replay ]] && echo "replayed $inputs inputs"
exit $status
