# Helpers for black-box cases and benches that run fenlo-agentd in the
# sandbox. Source after harness.sh; use after bb_init.
#
#   agentd_start [VAR=VALUE...] [WRAPPER ARG...]
#       starts the daemon in the background with only the stand-ins and this
#       build on PATH (a PATH=... argument replaces that), the variables
#       given, and under WRAPPER if one is given (a full path, since PATH is
#       the daemon's: e.g. strace). Its output goes to bb_stdout and
#       bb_stderr; $AGENTD_PID is the daemon, $AGENTD_JOB the background job.
#   agentd_logged PATTERN [COUNT]
#       true once the daemon's log holds COUNT (default 1) lines matching
#       PATTERN: a condition for wait_for
#   agentd_stop
#       SIGTERM, then waits for the daemon to end; its exit status for
#       bb_status, how long the stop took in $STOP_MS.
#   agentd_until PATTERN [VAR=VALUE...]
#       start, wait for a record matching PATTERN and $SETTLE seconds more,
#       keep the log as it stood in $BB_DIR/before-stop, stop.

agentd_start() {
  rm -f "$BB_DIR/agentd.pid"
  # bb_exec runs in a background subshell here, so the daemon tells its own pid.
  bb_exec /usr/bin/env PATH="$BB_DIR/fakebin:$BB_PROGRAMS" "$@" \
    /bin/bash -c 'echo $$ >"$BB_DIR/agentd.pid"; exec fenlo-agentd' \
    >"$BB_DIR/stdout" 2>"$BB_DIR/stderr" </dev/null &
  AGENTD_JOB=$!
  wait_for 10 "fenlo-agentd to start" test -s "$BB_DIR/agentd.pid"
  AGENTD_PID=$(cat "$BB_DIR/agentd.pid")
  on_exit kill_job "$AGENTD_JOB" "$AGENTD_PID"
}

agentd_logged() {
  (($(grep -c -- "$1" "$BB_DIR/stderr") >= ${2:-1}))
}

agentd_stop() {
  local start status=0
  start=${EPOCHREALTIME/./}
  kill -TERM "$AGENTD_PID"
  wait "$AGENTD_JOB" || status=$?
  STOP_MS=$(((${EPOCHREALTIME/./} - start) / 1000))
  echo "$status" >"$BB_DIR/status"
}

agentd_until() {
  local pattern=$1
  shift
  agentd_start "$@"
  wait_for 20 "a record matching '$pattern'" agentd_logged "$pattern"
  sleep "${SETTLE:-0}"
  cp "$BB_DIR/stderr" "$BB_DIR/before-stop"
  agentd_stop
}
