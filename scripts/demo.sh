#!/usr/bin/env bash
# The newcomer's demo: installs dependencies, builds, and runs fenlo inside
# the black-box sandbox (a private mount namespace with overlays over /etc,
# /var, /usr/local and /root), so this machine is not changed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install-deps.sh
scripts/build.sh
export FENLO_BUILD_DIR=${FENLO_BUILD_DIR:-$root/build}
source tests/blackbox/harness.sh
bb_init
trap - EXIT  # keep the sandbox's upper directories for inspection

step() { printf '\n\033[1m$ %s\033[0m\n' "$*"; bb_exec "$@"; }
step fenlo version
step fenlo status
step fenlo status --json
echo
echo "Files written by the demo are in $BB_DIR/upper (one folder per overlaid directory)."
