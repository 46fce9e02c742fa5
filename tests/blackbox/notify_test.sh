#!/bin/bash
# fenlo-agentd as a Type=notify service: a stand-in for the service
# manager's socket sees READY=1 after start-up, a STATUS line after the
# first cycle and STOPPING=1 on SIGTERM; with LOGS_DIRECTORY set the records
# also land, time-stamped, in the unit's log directory. A manager that has
# stopped reading its socket holds up neither the cycles nor a stop.
source "$(dirname "$0")/harness.sh"
source "$(dirname "$0")/provserver.sh"
source "$(dirname "$0")/agentd.sh"

bb_init
ps_start
ps_machine
ps_cert client 4800
ps_cert host 4800 --dns host.mesh.example

sock=$BB_DIR/notify
"$FENLO_BUILD_DIR/tests/notifylisten" "$sock" >"$BB_DIR/notified" &
listener=$!
on_exit kill_job "$listener"
wait_for 5 "the stand-in's socket" test -S "$sock"

bb_sh 'mkdir -p /var/log/fenlo-agent'
agentd_start FENLO_TRUST_ENABLED=false NOTIFY_SOCKET="$sock" LOGS_DIRECTORY=/var/log/fenlo-agent
wait_for 20 "a STATUS line" grep -q '^STATUS=' "$BB_DIR/notified"
assert_eq "$(sed -n 1p "$BB_DIR/notified")" "READY=1" "READY=1 first"
assert_contains "$(sed -n 2p "$BB_DIR/notified")" "STATUS=last cycle " "a status after the first cycle"
if [[ $(sed -n 2p "$BB_DIR/notified") =~ ^STATUS=last\ cycle\ [0-9]{4}-[0-9]{2}-[0-9]{2}\ [0-9]{2}:[0-9]{2}:[0-9]{2}\ \+0000\ UTC:\ all\ stages\ succeeded$ ]]; then
  bb_pass "the status says how the cycle went, its time to the second"
else
  bb_fail "the status line was: $(sed -n 2p "$BB_DIR/notified")"
fi
assert_eq "$(grep -c . "$BB_DIR/notified")" "2" "nothing else before the stop"

agentd_stop
assert_eq "$(bb_status)" "0" "SIGTERM: exit 0"
wait "$listener"
assert_eq "$(sed -n 3p "$BB_DIR/notified")" "STOPPING=1" "STOPPING=1 on SIGTERM"
assert_eq "$(tail -n 1 "$BB_DIR/stderr")" "INFO daemon shutting down" "records on standard error unchanged"

log=$(bb_upper /var)/log/fenlo-agent/fenlo-agentd.log
stamp='[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} '
assert_eq "$(sed -E "s|^$stamp||" "$log")" "$(cat "$BB_DIR/stderr")" "the log file holds the same records"
assert_eq "$(grep -cvE "^$stamp" "$log")" "0" "each record in the log file starts with the date and time"
assert_mode "$log" 644 "the log file is readable by the desktop user"
ps_stop

# A manager whose socket queue is full and never read: every message is
# dropped at once, cycles go on (one a second here) and SIGTERM stops the
# daemon as ever.
bb_init
ps_start
ps_machine
ps_cert client 4800
ps_cert host 4800 --dns host.mesh.example
sock=$BB_DIR/notify
"$FENLO_BUILD_DIR/tests/notifylisten" --full "$sock" >"$BB_DIR/full" &
on_exit kill_job "$!"
wait_for 5 "the stand-in's full queue" grep -qx full "$BB_DIR/full"
bb_sh 'printf "daemon:\n  period: 1s\n" >>/etc/fenlo/fenlo.yaml'
agentd_start FENLO_TRUST_ENABLED=false NOTIFY_SOCKET="$sock"
wait_for 20 "three cycles" agentd_logged '^INFO running rotation check' 3
agentd_stop
assert_eq "$(bb_status)" "0" "never-read socket: SIGTERM, exit 0"
((STOP_MS < 5000)) && bb_pass "never-read socket: the stop took ${STOP_MS} ms" ||
  bb_fail "never-read socket: the stop took ${STOP_MS} ms"
assert_eq "$(tail -n 1 "$BB_DIR/stderr")" "INFO daemon shutting down" "never-read socket: the shutdown record"
ps_stop
bb_done
