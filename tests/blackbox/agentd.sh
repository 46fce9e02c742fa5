# A helper for black-box cases that run fenlo-agentd. Source after
# harness.sh and bb_init.
#
#   agentd_until PATTERN
#       starts the daemon in the sandbox with only the stand-ins and this
#       build on PATH (plus the variables in $AGENTD_ENV, e.g.
#       "FENLO_TRUST_ENABLED=false"), waits for a record matching PATTERN and
#       then $SETTLE seconds more, and stops it with SIGTERM. Keeps its
#       output and status for bb_stdout, bb_stderr and bb_status, its log as
#       it stood just before the stop in $BB_DIR/before-stop, and how long
#       the stop took in $STOP_MS.

agentd_until() {
  local pattern=$1 i
  rm -f "$BB_DIR/agentd.pid"
  bb_exec bash -c 'echo $$ >"$BB_DIR/agentd.pid"; exec env PATH="$BB_DIR/fakebin:$BB_PROGRAMS" '"${AGENTD_ENV:-}"' fenlo-agentd' \
    >"$BB_DIR/stdout" 2>"$BB_DIR/stderr" </dev/null &
  local job=$!
  for i in $(seq 400); do
    [[ -s $BB_DIR/agentd.pid ]] && grep -q "$pattern" "$BB_DIR/stderr" && break
    sleep 0.05
  done
  sleep "${SETTLE:-0}"
  cp "$BB_DIR/stderr" "$BB_DIR/before-stop"
  local start
  start=$(date +%s%N)
  kill -TERM "$(cat "$BB_DIR/agentd.pid")"
  wait "$job"
  echo $? >"$BB_DIR/status"
  STOP_MS=$((($(date +%s%N) - start) / 1000000))
}
