#!/usr/bin/env bash
# clang-tidy over every module source (not the tests), with the compile
# commands of a clang build in build-clang.
set -euo pipefail
cd "$(dirname "$0")/.."
FENLO_BUILD_DIR=build-clang CXX=clang++-14 scripts/build.sh >/dev/null
find internal cmd -name '*.cc' ! -name '*_test.cc' -print0 |
  xargs -0 -n 4 -P 2 clang-tidy-14 -p build-clang --quiet
