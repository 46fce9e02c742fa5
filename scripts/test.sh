#!/usr/bin/env bash
# Installs dependencies, builds, and runs every unit and black-box test.
# The black-box cases need root (private mount namespaces); CI runs as root.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
ctest --test-dir "${FENLO_BUILD_DIR:-build}" --output-on-failure -j2
