#!/bin/bash
# fenlo-agentd as a supervisor of one worker per cycle: a worker killed
# mid-cycle, a worker past the cycle time limit, a stop during a cycle, and
# the renewed client certificate presented from the next cycle on. Cycles
# come every two seconds here (FENLO_TEST_DAEMON_PERIOD).
source "$(dirname "$0")/harness.sh"
source "$(dirname "$0")/provserver.sh"

# Starts the daemon with extra environment ($@), trust off.
agentd_start() {
  rm -f "$BB_DIR/agentd.pid"
  bb_exec env PATH="$BB_DIR/fakebin:$BB_PROGRAMS" FENLO_TRUST_ENABLED=false FENLO_TEST_DAEMON_PERIOD=2s "$@" \
    /bin/bash -c 'echo $$ >"$BB_DIR/agentd.pid"; exec fenlo-agentd' >"$BB_DIR/stdout" 2>"$BB_DIR/stderr" </dev/null &
  AGENTD_JOB=$!
  for _ in $(seq 100); do [[ -s $BB_DIR/agentd.pid ]] && break; sleep 0.05; done
  AGENTD_PID=$(cat "$BB_DIR/agentd.pid")
}

# wait_for PATTERN [COUNT]: until the log holds COUNT lines matching PATTERN.
wait_for() {
  for _ in $(seq 400); do
    (($(grep -c -- "$1" "$BB_DIR/stderr") >= ${2:-1})) && return 0
    sleep 0.05
  done
  return 1
}

agentd_stop() {
  kill -TERM "$AGENTD_PID"
  wait "$AGENTD_JOB"
  echo $? >"$BB_DIR/status"
}

# The records without rotation's, which only repeat the certificates' state.
records() { bb_stderr | grep -v '^INFO cert status'; }

off='INFO telemetry tier=off config=/etc/alloy/config.alloy changed=false reloaded=false reason="telemetry off — alloy disabled"'

# The telemetry stage's systemctl hangs while $BB_DIR/hang exists (once);
# the daemon's PATH has only the stand-ins and this build, hence /bin/.
machine() {
  bb_init
  ps_start "$@"
  ps_machine
  ps_cert client 4800
  ps_cert host 4800 --dns host.mesh.example
  bb_fake systemctl 'if [[ -e $BB_DIR/hang ]]; then /bin/rm -f "$BB_DIR/hang"; exec /bin/sleep "$(<"$BB_DIR/hang-for")"; fi'
}

# A worker killed mid-cycle: one error record, and the next tick's worker
# runs the whole cycle.
machine
echo 30 >"$BB_DIR/hang-for"
touch "$BB_DIR/hang"
agentd_start
for _ in $(seq 200); do [[ -n $(bb_calls systemctl) ]] && break; sleep 0.05; done
worker=$(pgrep -P "$AGENTD_PID")
kill -KILL "$worker"
wait_for "^$off" 1
kill -0 "$AGENTD_PID" && bb_pass "killed worker: the supervisor runs on" || bb_fail "killed worker: the supervisor is gone"
agentd_stop
assert_eq "$(records)" "INFO running rotation check
ERRO cycle worker failed err=\"signal: Killed\"
INFO running rotation check
$off
INFO daemon shutting down" "killed worker: an error record, then a whole cycle"
assert_eq "$(bb_status)" "0" "killed worker: exit 0"
ps_stop

# A worker past the cycle limit is stopped through its context: it ends its
# cycle, the supervisor logs the limit, and the next cycle runs.
machine
echo 3 >"$BB_DIR/hang-for"
touch "$BB_DIR/hang"
agentd_start FENLO_DAEMON_CYCLE_LIMIT=1s
wait_for '^ERRO cycle worker failed'
wait_for "^$off" 2
agentd_stop
assert_eq "$(records)" "INFO running rotation check
$off
ERRO cycle worker failed err=\"time limit of 1s exceeded\"
INFO running rotation check
$off
INFO daemon shutting down" "cycle limit: the stopped cycle's records, the limit, the next cycle"
ps_stop

# SIGTERM during a cycle: the worker is stopped, then the shutdown record,
# exit 0 and no worker left.
machine
echo 3 >"$BB_DIR/hang-for"
touch "$BB_DIR/hang"
agentd_start
for _ in $(seq 200); do [[ -n $(bb_calls systemctl) ]] && break; sleep 0.05; done
worker=$(pgrep -P "$AGENTD_PID")
agentd_stop
assert_eq "$(records)" "INFO running rotation check
$off
INFO daemon shutting down" "stop during a cycle: the cycle's records, then the shutdown record"
assert_eq "$(bb_status)" "0" "stop during a cycle: exit 0"
if [[ -n $worker ]] && ! kill -0 "$worker" 2>/dev/null; then bb_pass "stop during a cycle: no worker left"; else bb_fail "stop during a cycle: worker '$worker' left"; fi
ps_stop

# The mend: certificates issued for 47 hours are due at once under a 48-hour
# window, so every cycle renews the client certificate; the second cycle
# presents the one the first cycle got.
bb_init
ps_start --lifetime-hours 47
ps_machine "rotation:" "    renew_before: 48h"
ps_cert client 47
ps_cert host 4800 --dns host.mesh.example
first=$(bb_exec openssl x509 -noout -serial -in /etc/fenlo/tls/client.crt | cut -d= -f2)
agentd_start
wait_for '^INFO rotated cert kind=tls-client' 2
agentd_stop
ps_stop
presented=$(grep '^POST /v2/certs/tls-client ' "$PS_DIR/serials" | cut -d' ' -f3)
assert_eq "$(echo "$presented" | head -n 2)" "$((16#$first))
$(head -n 1 "$PS_DIR/issued")" "renewed client certificate: presented from the next cycle on"

bb_done
