#!/usr/bin/env bash
# Installs dependencies, builds with g++ and runs every unit and black-box
# test; then builds the clang tree with AddressSanitizer and UBSan and runs
# them again (three cases aside: crash injection runs under strace, which the
# sanitizers' leak check cannot share, and the package and boot cases build
# a .deb of whatever binaries they find), replays every fuzz target, built in that
# same tree, over its corpus, and runs clang-tidy with that tree's compile
# commands. The black-box cases need root (private mount namespaces); CI
# runs as root. FENLO_SKIP_SANITIZE=1 runs the g++ part only. At the end
# (also after a failure) a table gives each phase's wall and CPU time and
# how many tests it ran.
set -euo pipefail
cd "$(dirname "$0")/.."
# Black-box cases mostly wait on servers and timeouts, so ctest runs more of
# them than there are cores.
jobs=${FENLO_TEST_JOBS:-4}
log=$(mktemp -d)
trap 'summary; rm -rf "$log"' EXIT
rows=()

# The CPU time (user + system, seconds) of every finished child so far.
# `times` runs in this shell, not a subshell, which would count none.
children_cpu() {
  times >"$log/times"
  local line re='^([0-9]+)m([0-9.]+)s ([0-9]+)m([0-9.]+)s$'
  line=$(tail -n 1 "$log/times")
  [[ $line =~ $re ]]
  cpu=$(calc "${BASH_REMATCH[1]} * 60 + ${BASH_REMATCH[2]} + ${BASH_REMATCH[3]} * 60 + ${BASH_REMATCH[4]}")
}

calc() { awk "BEGIN { print $1 }"; }

# phase NAME CMD...: runs CMD, its output also kept in $log/NAME, and adds
# the phase's row to the summary; a failing phase ends the run.
phase() {
  local name=$1 start=$EPOCHREALTIME cpu0 status=0
  shift
  echo "== $name"
  children_cpu
  cpu0=$cpu
  "$@" 2>&1 | tee "$log/$name" || status=$?
  children_cpu
  rows+=("$(printf '%-14s %7.1f %7.1f  %s' "$name" "$(calc "$EPOCHREALTIME - $start")" "$(calc "$cpu - $cpu0")" \
    "$(count_of "$name")")")
  ((status == 0)) || { rows[-1]+="  FAILED"; exit "$status"; }
}

# What a phase's output says it ran.
count_of() {
  local out=$log/$1 total skipped
  if total=$(grep -oP 'tests failed out of \K[0-9]+' "$out"); then
    skipped=$(grep -c '(Skipped)' "$out" || true)
    echo "$total tests, $skipped skipped"
  elif total=$(grep -oP '^replayed \K[0-9]+' "$out"); then
    echo "$total corpus inputs"
  elif [[ $1 == lint ]]; then
    echo "$(lint_files | wc -l) files"
  fi
}

lint_files() { find internal cmd -name '*.cc' ! -name '*_test.cc'; }

summary() {
  ((${#rows[@]})) || return 0
  echo
  printf '%-14s %7s %7s  %s\n' phase wall/s cpu/s ran
  printf '%s\n' "${rows[@]}"
}

# Line tables are all a sanitizer report or a crash trace needs, and full
# debug information costs a third of the compile time; the code is the same.
ci_flags=("-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
sanitizers=(env ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1)

phase "install deps" scripts/install-deps.sh
phase "g++ build" scripts/build.sh "${ci_flags[@]}"
phase "g++ tests" ctest --test-dir "${FENLO_BUILD_DIR:-build}" --output-on-failure -j"$jobs"
[[ ${FENLO_SKIP_SANITIZE:-} == 1 ]] && exit 0
phase "clang build" scripts/build.sh --sanitize "${ci_flags[@]}"
phase "clang tests" "${sanitizers[@]}" \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" -E 'blackbox\.(crash_test|package_test|boot_test)'
phase "fuzz replay" scripts/fuzz.sh replay
phase lint scripts/lint.sh
