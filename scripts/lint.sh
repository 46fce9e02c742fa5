#!/usr/bin/env bash
# clang-tidy over every module and program source (not the tests), any
# finding an error (.clang-tidy), with the compile commands of the clang
# sanitizer tree (scripts/build.sh --sanitize): clang-tidy needs the
# commands, not the objects, so no fourth build.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${FENLO_LINT_BUILD_DIR:-build-asan}
FENLO_BUILD_DIR=$build scripts/build.sh --sanitize fenlo_build_info >/dev/null
# The commands load the precompiled headers, so those are built (a no-op
# after scripts/test.sh's clang build).
mapfile -t pch < <(ninja -C "$build" -t targets all | sed -n 's/^\([^:]*\.pch\): .*/\1/p')
((${#pch[@]} == 0)) || ninja -C "$build" "${pch[@]}" >/dev/null
find internal cmd -name '*.cc' ! -name '*_test.cc' -print0 |
  xargs -0 -n 4 -P "$(nproc)" clang-tidy-14 -p "$build" --quiet --warnings-as-errors='*'
