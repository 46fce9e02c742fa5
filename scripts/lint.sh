#!/usr/bin/env bash
# clang-tidy over every module and program source (not the tests), any
# finding an error (.clang-tidy), with the compile commands of clang trees
# configured as scripts/build.sh --sanitize configures build-asan. clang-tidy
# needs the commands, not the objects, so the trees are only configured,
# never built, and scripts/test.sh can run this beside its builds.
#
# It runs in two passes, because the two kinds of check pay for different
# things:
# - The static analyzer explores paths only through functions written in
#   the main file, so it runs once per source (build-lint), with the checks
#   that look at the main file alone.
# - The matcher checks walk the whole syntax tree, system headers (CLI11,
#   nlohmann JSON) included, and report what lies in our files wherever it
#   was included from. They run once per batch of a target's sources
#   (build-lint/batches, FENLO_UNITY=ON), which walks those headers once per
#   batch instead of once per source.
# Neither tree loads a precompiled header: clang-tidy walks every
# declaration such a header holds, and measured per source that costs more
# than parsing the headers the source includes.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(realpath -m "${FENLO_LINT_BUILD_DIR:-build-lint}")
batches=$build/batches
# Without optimisation, as CI builds the sanitizer tree: the analyzer then
# also follows the library headers' plain code paths, not their inline
# variants for optimised builds, which cost it a tenth more time.
configure() {
  CXX=clang++-14 CC=clang-14 cmake -S . -B "$1" -G Ninja -DFENLO_SANITIZE=ON -DFENLO_FUZZ=ON -DFENLO_PCH=OFF \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0 -DNDEBUG" "${@:2}" >/dev/null
}
configure "$build" -DFENLO_UNITY=OFF
configure "$batches" -DFENLO_UNITY=ON -DFENLO_TESTS=OFF

# Checks that report only in the main file: in a batch the main file is the
# generated list of includes, so they run per source.
main_file_checks=misc-unused-using-decls,bugprone-suspicious-include

# lint_one per|batch FILE
lint_one() {
  case $1 in
    per) clang-tidy-14 -p "$build" --quiet --warnings-as-errors='*' --checks="-*,clang-analyzer-*,$main_file_checks" "$2" ;;
    batch) clang-tidy-14 -p "$batches" --config-file=.clang-tidy --quiet --warnings-as-errors='*' \
      --header-filter="^$root/(internal|cmd)/" \
      --checks="-clang-analyzer-*,-${main_file_checks//,/,-}" "$2" ;;
  esac
}
export -f lint_one
export build batches root main_file_checks

# The batches of the modules and programs, and any of their sources kept
# out of a batch; the fuzz targets' sources are not linted.
batch_files() {
  jq -r '.[].file' "$batches/compile_commands.json" |
    grep -E "^($batches/(internal|cmd)/.*/Unity/|$root/(internal|cmd)/)" | sort -u
}

# One check run per process, batches first: the sources differ by a factor
# of ten in cost, so the last one running alone is as short as it can be.
{
  batch_files | sed 's/^/batch /'
  find internal cmd -name '*.cc' ! -name '*_test.cc' | sort | sed 's/^/per /'
} | xargs -n 2 -P "$(nproc)" bash -c 'lint_one "$@"' lint
