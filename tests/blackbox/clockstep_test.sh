#!/bin/bash
# A step of the wall clock during a time limit: fenlo status bounds each
# probe command by five seconds, and a probe that hangs (while it keeps
# writing) still gets its five seconds when the time of day jumps three hours
# forward, and no more when it jumps three hours back. The program runs under
# libfaketime with only the wall clock faked; the step is written to its
# offset file once the probe has started.
source "$(dirname "$0")/harness.sh"

lib=$(ls /usr/lib/*/faketime/libfaketime.so.1 2>/dev/null | head -n 1)
if [[ -z $lib ]]; then
  echo "skip: libfaketime is not installed (Debian package libfaketime)"
  exit 77
fi
if bb_sanitized; then
  echo "skip: libfaketime cannot load into a program built with AddressSanitizer"
  exit 77
fi

bb_init
bb_fake ip 'while :; do echo "still asking"; /bin/sleep 0.2; done'
bb_fake systemctl 'exit 1'
bb_fake pacman 'exit 1'
bb_fake dpkg 'exit 1'

probe_started() { [[ -n $(bb_calls ip) ]]; }

# Runs fenlo status, steps the wall clock by $1 once ip has been called, and
# leaves in $TOOK_MS how long the program ran on after the step.
status_with_step() {
  local step=$1 start
  echo "+0" >"$BB_DIR/faketime"
  : >"$BB_DIR/calls"
  rm -f "$BB_DIR/status" "$BB_DIR/status.pid"
  {
    bb_exec /usr/bin/env LD_PRELOAD="$lib" FAKETIME_TIMESTAMP_FILE="$BB_DIR/faketime" FAKETIME_NO_CACHE=1 \
      FAKETIME_DONT_FAKE_MONOTONIC=1 bash -c 'echo $$ >"$BB_DIR/status.pid"; exec fenlo status' \
      >"$BB_DIR/stdout" 2>"$BB_DIR/stderr" </dev/null
    echo $? >"$BB_DIR/status"
  } &
  wait_for 10 "the probe to start" probe_started
  # Only while it still runs (no status yet), so no later process is hit.
  on_exit bash -c "test -s '$BB_DIR/status' || kill $(cat "$BB_DIR/status.pid")"
  start=${EPOCHREALTIME/./}
  echo "$step" >"$BB_DIR/faketime.new" && mv "$BB_DIR/faketime.new" "$BB_DIR/faketime"
  # A limit that followed the wall clock would end at once, or in three hours.
  wait_for 20 "fenlo status to end" test -s "$BB_DIR/status"
  TOOK_MS=$(((${EPOCHREALTIME/./} - start) / 1000))
}

for step in +3h -3h; do
  status_with_step "$step"
  assert_eq "$(bb_status)" "0" "wall clock $step: status exits 0"
  # The probe began before its call was seen, so a little less than 5 s
  # remains after the step; 3.5 s leaves room for a loaded machine.
  if ((TOOK_MS >= 3500 && TOOK_MS < 15000)); then
    bb_pass "wall clock $step: the probe ran its five seconds (${TOOK_MS} ms after the step)"
  else
    bb_fail "wall clock $step: the probe ended ${TOOK_MS} ms after the step, not about five seconds"
  fi
  assert_contains "$(bb_stdout)" "Nebula" "wall clock $step: the table is shown"
done

bb_done
