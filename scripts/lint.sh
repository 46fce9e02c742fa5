#!/usr/bin/env bash
# clang-tidy over every module and program source (not the tests), any
# finding an error (.clang-tidy), with the compile commands of a clang
# tree configured as scripts/build.sh --sanitize configures build-asan, one
# command per source. clang-tidy needs the commands, not the objects, so
# the tree is only configured, never built, and scripts/test.sh can run
# this beside its builds. Its commands load no precompiled header: clang-tidy
# walks every declaration such a header holds, and measured per source that
# costs more than parsing the headers the source includes.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${FENLO_LINT_BUILD_DIR:-build-lint}
CXX=clang++-14 CC=clang-14 cmake -S . -B "$build" -G Ninja -DFENLO_SANITIZE=ON -DFENLO_FUZZ=ON \
  -DFENLO_UNITY=OFF -DFENLO_PCH=OFF >/dev/null
# One source per clang-tidy: the sources differ by a factor of ten in cost,
# so the last one running alone is as short as it can be.
find internal cmd -name '*.cc' ! -name '*_test.cc' -print0 |
  xargs -0 -n 1 -P "$(nproc)" clang-tidy-14 -p "$build" --quiet --warnings-as-errors='*'
