#!/usr/bin/env bash
# Installs dependencies, builds with g++ and runs every unit and black-box
# test; then builds the clang tree with AddressSanitizer and UBSan and runs
# them again (the cases labelled gcc-only aside: crash injection runs under
# strace, which the sanitizers' leak check cannot share, and the package
# and boot cases build a .deb of whatever binaries they find), replays every
# fuzz target, built in that same tree, over its corpus, and runs clang-tidy
# (scripts/lint.sh). The black-box cases need root (private mount
# namespaces); CI runs as root. FENLO_SKIP_SANITIZE=1 runs the g++ part
# only. At the end (also after a failure) a table gives each phase's wall
# and CPU time and how many tests it ran.
#
# Lint needs only compile commands, not objects, so it runs from the start
# beside the other phases at a lower priority: it takes the CPU that the
# builds' serial tails and the black-box cases, which mostly wait, leave
# idle. The fuzz replay runs beside the clang tree's tests the same way.
# Their rows come last and say so.
set -euo pipefail
cd "$(dirname "$0")/.."
# Black-box cases mostly wait on servers and timeouts, so ctest runs more of
# them than there are cores.
jobs=${FENLO_TEST_JOBS:-4}
log=$(mktemp -d)
trap 'stop_beside; summary; rm -rf "$log"' EXIT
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
  local out=$log/$1 total skipped units
  if total=$(grep -oP 'tests failed out of \K[0-9]+' "$out"); then
    skipped=$(grep -c '(Skipped)' "$out" || true)
    units=$(grep -oP '^\[==========\] \K[0-9]+(?= tests? from)' "$ctest_tree/Testing/Temporary/LastTest.log" |
      tail -n 1 || true)
    echo "$total tests (one of them ${units:-no} unit cases), $skipped skipped"
  elif total=$(grep -oP '^replayed \K[0-9]+' "$out"); then
    echo "$total corpus inputs"
  elif [[ $1 == lint ]]; then
    echo "$(lint_files | wc -l) files"
  fi
}

lint_files() { find internal cmd -name '*.cc' ! -name '*_test.cc'; }

# A phase run beside the others (start_beside NAME CMD..., then
# finish_beside NAME) runs in a session of its own whose parent exits at
# once: its CPU time then never reaches this shell's `times`, so the other
# rows stay their own, and a failed run can end it as one process group.
# It records its own CPU time and status, and it runs at a lower priority,
# taking the CPU the phases in front leave idle. Where the kernel groups
# each session for the scheduler (autogroup), a process's nice value only
# ranks it within its session, so the session's group is lowered too.
beside=()
start_beside() {
  local name=$1
  shift
  printf '%s\n' "$EPOCHREALTIME" >"$log/$name.start"
  (
    setsid bash -c 'out=$1 status=0
      shift
      echo 10 >/proc/self/autogroup 2>/dev/null || true
      nice -n 10 "$@" >"$out" 2>&1 || status=$?
      times >"$out.times"
      echo "$status" >"$out.status.new" && mv "$out.status.new" "$out.status"' beside "$log/$name" "$@" &
    echo $! >"$log/$name.pid"
  )
  beside+=("$name")
}

# Waits for a phase started beside and adds its row, which says since when
# it ran.
finish_beside() {
  local name=$1 since=$2 status line re='^([0-9]+)m([0-9.]+)s ([0-9]+)m([0-9.]+)s$' cpu=0
  echo "== $name (beside the others since the end of $since)"
  until [[ -e $log/$name.status ]]; do sleep 1; done
  beside=("${beside[@]/$name/}")
  cat "$log/$name"
  status=$(cat "$log/$name.status")
  line=$(tail -n 1 "$log/$name.times")
  [[ $line =~ $re ]] &&
    cpu=$(calc "${BASH_REMATCH[1]} * 60 + ${BASH_REMATCH[2]} + ${BASH_REMATCH[3]} * 60 + ${BASH_REMATCH[4]}")
  rows+=("$(printf '%-14s %7.1f %7.1f  %s' "$name (beside)" "$(calc "$EPOCHREALTIME - $(cat "$log/$name.start")")" \
    "$cpu" "$(count_of "$name"); beside every phase after $since")")
  ((status == 0)) || { rows[-1]+="  FAILED"; exit "$status"; }
}

# A run that fails takes the phases beside it with it.
stop_beside() {
  local name
  for name in "${beside[@]}"; do
    [[ -n $name && -s $log/$name.pid ]] && kill -- -"$(cat "$log/$name.pid")" 2>/dev/null || true
  done
}

summary() {
  ((${#rows[@]})) || return 0
  echo
  printf '%-14s %7s %7s  %s\n' phase wall/s cpu/s ran
  printf '%s\n' "${rows[@]}"
}

# Line tables are all a sanitizer report or a crash trace needs, and full
# debug information costs a third of the compile time; the code is the same.
# Each tree is built once from nothing, so its sources are compiled in
# batches (scripts/build.sh, also when scripts/fuzz.sh builds), and lld
# links faster than the default linker. g++ builds what ships, at -O2, where
# its flow warnings (maybe-uninitialized, array bounds) see the most. The
# sanitizer tree is not optimised: clang's warnings do not depend on it, the
# sanitizers check the same code, and it compiles in less than half the
# time.
ci_flags=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld)
gcc_flags=("-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
clang_flags=("-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0 -g1 -DNDEBUG")
export FENLO_UNITY=ON
sanitizers=(env ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1)

phase "install deps" scripts/install-deps.sh
[[ ${FENLO_SKIP_SANITIZE:-} == 1 ]] || start_beside lint scripts/lint.sh
phase "g++ build" scripts/build.sh "${ci_flags[@]}" "${gcc_flags[@]}"
ctest_tree=${FENLO_BUILD_DIR:-build}
phase "g++ tests" ctest --test-dir "$ctest_tree" --output-on-failure -j"$jobs"
[[ ${FENLO_SKIP_SANITIZE:-} == 1 ]] && exit 0
phase "clang build" scripts/build.sh --sanitize "${ci_flags[@]}" "${clang_flags[@]}"
ctest_tree=build-asan
start_beside "fuzz replay" scripts/fuzz.sh replay
phase "clang tests" "${sanitizers[@]}" \
  ctest --test-dir "$ctest_tree" --output-on-failure -j"$jobs" -LE gcc-only
finish_beside "fuzz replay" "clang build"
finish_beside lint "install deps"
