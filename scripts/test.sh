#!/usr/bin/env bash
# Installs dependencies, builds, and runs every unit and black-box test;
# then the same again built with clang under AddressSanitizer and UBSan
# (two cases aside: crash injection runs under strace, which the
# sanitizers' leak check cannot share, and the package case builds a .deb
# of whatever binaries it finds), and every fuzz target once over its
# corpus. The black-box cases need root (private mount namespaces); CI runs
# as root. FENLO_SKIP_SANITIZE=1 runs the first part only.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
ctest --test-dir "${FENLO_BUILD_DIR:-build}" --output-on-failure -j2
[[ ${FENLO_SKIP_SANITIZE:-} == 1 ]] && exit 0

echo "== sanitizers (clang, ASan + UBSan)"
FENLO_BUILD_DIR=build-asan CXX=clang++-14 CC=clang-14 scripts/build.sh -DFENLO_SANITIZE=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j2 -E 'blackbox\.(crash_test|package_test)'
echo "== fuzz targets over their corpora"
scripts/fuzz.sh replay
