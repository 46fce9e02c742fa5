#!/usr/bin/env bash
# Configures and builds fenlo into ${FENLO_BUILD_DIR:-build} with g++.
# Arguments starting with -D go to cmake, the others name ninja targets
# (everything when none). FENLO_UNITY=ON compiles each target's sources in
# batches, as CI does (scripts/test.sh); by default every source is its own
# unit, which rebuilds least after an edit.
#
#   scripts/build.sh --sanitize [ARGS...]   the clang tree instead, by
#       default in build-asan: AddressSanitizer and UBSan, and the libFuzzer
#       targets, which share its objects rather than needing a tree of their
#       own; scripts/fuzz.sh and scripts/lint.sh use it too.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${FENLO_BUILD_DIR:-build}"
cmake_args=(-DFENLO_UNITY="${FENLO_UNITY:-OFF}") targets=()
if [[ ${1:-} == --sanitize ]]; then
  shift
  build_dir="${FENLO_BUILD_DIR:-build-asan}"
  export CXX=clang++-14 CC=clang-14
  cmake_args+=(-DFENLO_SANITIZE=ON -DFENLO_FUZZ=ON)
fi
for arg; do
  if [[ $arg == -D* ]]; then cmake_args+=("$arg"); else targets+=("$arg"); fi
done
cmake -S . -B "$build_dir" -G Ninja "${cmake_args[@]}" >/dev/null
ninja -C "$build_dir" "${targets[@]}"
