#!/bin/bash
# fenlo-agentd as a supervisor of one worker per cycle: a worker killed
# mid-cycle, a worker past the cycle time limit, a stop during a cycle, a
# stop and the cycle limit during a slow package install (neither cuts it
# short), and the renewed client certificate presented from the next cycle
# on. Cycles come every two seconds here (daemon.period).
source "$(dirname "$0")/harness.sh"
source "$(dirname "$0")/provserver.sh"
source "$(dirname "$0")/agentd.sh"
source "$(dirname "$0")/devserver.sh"  # for a real signing key

# Starts the daemon with extra environment ($@), trust off.
start_daemon() {
  bb_sh 'grep -q "^daemon:" /etc/fenlo/fenlo.yaml || printf "daemon:\n  period: 2s\n" >>/etc/fenlo/fenlo.yaml'
  agentd_start FENLO_TRUST_ENABLED=false "$@"
}

# Starts it as start_daemon does, with daemon.cycle_limit $1.
start_limited() {
  bb_sh "printf 'daemon:\n  period: 2s\n  cycle_limit: $1\n' >>/etc/fenlo/fenlo.yaml"
  shift
  start_daemon "$@"
}

# The telemetry stage's systemctl has been started (and hangs).
systemctl_called() { [[ -n $(bb_calls systemctl) ]]; }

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
  # A collector unit from an earlier level: the stage disables it, and that
  # systemctl is the one that hangs.
  bb_sh 'mkdir -p /etc/systemd/system && printf "[Unit]\n" >/etc/systemd/system/fenlo-alloy.service'
}

# A worker killed mid-cycle: one error record, and the next tick's worker
# runs the whole cycle.
machine
echo 30 >"$BB_DIR/hang-for"
touch "$BB_DIR/hang"
start_daemon
wait_for 10 "the hanging systemctl" systemctl_called
worker=$(pgrep -P "$AGENTD_PID")
kill -KILL "$worker"
wait_for 20 "the next cycle's telemetry record" agentd_logged "^$off" 1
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
start_limited 1s
wait_for 20 "the time limit's error record" agentd_logged '^ERRO cycle worker failed'
wait_for 20 "the next cycle's telemetry record" agentd_logged "^$off" 2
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
start_daemon
wait_for 10 "the hanging systemctl" systemctl_called
worker=$(pgrep -P "$AGENTD_PID")
agentd_stop
assert_eq "$(records)" "INFO running rotation check
$off
INFO daemon shutting down" "stop during a cycle: the cycle's records, then the shutdown record"
assert_eq "$(bb_status)" "0" "stop during a cycle: exit 0"
if [[ -n $worker ]] && ! kill -0 "$worker" 2>/dev/null; then bb_pass "stop during a cycle: no worker left"; else bb_fail "stop during a cycle: worker '$worker' left"; fi
ps_stop

# A Debian machine whose collector is not installed yet (the fleet
# repository's stage fails here, unable to fetch its key, and is left out
# of the records compared), with an apt-get whose install takes $1
# seconds, longer than a stopped worker's 10 seconds of grace, and records
# any signal it gets. The vendor's source is in place, so the install
# begins at once; dpkg-query knows the package once apt-get has finished.
slow_install_machine() {
  machine
  [[ -f ${DS_DIR:-}/registry.key ]] || ds_registry_key
  bb_sh "mkdir -p /etc/apt/keyrings && cp '$DS_DIR/registry.key' /etc/apt/keyrings/grafana.asc"
  bb_sh 'rm -f /etc/os-release && printf "ID=debian\n" >/etc/os-release &&
    mkdir -p /etc/apt/sources.list.d &&
    echo "deb [signed-by=/etc/apt/keyrings/grafana.asc] https://apt.grafana.com stable main" >/etc/apt/sources.list.d/grafana.list'
  ps_machine "telemetry:" "  level: metrics" "  prometheus_remote_write: https://prom.fenlo.test/api/v1/write"
  bb_fake dpkg-query 'if [[ -e $BB_DIR/apt-done ]]; then printf "ii "; else exit 1; fi'
  bb_fake apt-get 'trap "echo \$\$ got a signal >>\"\$BB_DIR/apt-signals\"" TERM INT HUP
[[ $1 == install ]] || exit 0
echo $$ >"$BB_DIR/apt-started"
/bin/sleep '"$1"'
echo done >"$BB_DIR/apt-done"'
}
apt_started() { [[ -e $BB_DIR/apt-started ]]; }
telemetry_record='INFO telemetry tier=metrics config=/etc/alloy/config.alloy changed=true reloaded=true reason="config updated"'

# SIGTERM while apt-get installs: the daemon waits for it to end, signals
# it nothing, finishes the install's steps and then exits 0.
slow_install_machine 12
start_daemon
wait_for 20 "apt-get install to begin" apt_started
sleep 1
agentd_stop
assert_eq "$(bb_status)" "0" "stop during an install: exit 0"
if [[ -e $BB_DIR/apt-done ]]; then bb_pass "stop during an install: apt-get ran to its end before the daemon exited"; else bb_fail "stop during an install: the daemon exited before apt-get ended"; fi
assert_eq "$(cat "$BB_DIR/apt-signals" 2>/dev/null)" "" "stop during an install: apt-get got no signal"
((STOP_MS >= 9000)) && bb_pass "stop during an install: the stop waited (${STOP_MS} ms)" ||
  bb_fail "stop during an install: the stop took only ${STOP_MS} ms"
assert_eq "$(bb_calls | grep -v '^dpkg-query')" "apt-get install -y alloy
systemctl disable --now alloy.service
systemctl is-enabled alloy.service
systemctl mask alloy.service
systemctl daemon-reload
systemctl enable fenlo-alloy
systemctl reload-or-restart fenlo-alloy" "stop during an install: the install's steps all ran"
assert_eq "$(records | grep -v ' repo')" "INFO running rotation check
$telemetry_record
INFO daemon shutting down" "stop during an install: the cycle's records, then the shutdown record"
ps_stop

# The cycle limit during the install: the worker is told to stop 3 s in,
# but the install runs to its end unsignalled, past the 13 s after which a
# worker would have been killed; the limit is logged after it.
slow_install_machine 16
start_limited 3s
wait_for 20 "apt-get install to begin" apt_started
wait_for 30 "the time limit's error record" agentd_logged '^ERRO cycle worker failed'
if [[ -e $BB_DIR/apt-done ]]; then bb_pass "cycle limit during an install: apt-get ran to its end"; else bb_fail "cycle limit during an install: the worker was ended before apt-get"; fi
assert_eq "$(cat "$BB_DIR/apt-signals" 2>/dev/null)" "" "cycle limit during an install: apt-get got no signal"
agentd_stop
assert_eq "$(records | grep -v ' repo' | head -n 3)" "INFO running rotation check
$telemetry_record
ERRO cycle worker failed err=\"time limit of 3s exceeded\"" "cycle limit during an install: the install's record, then the limit's"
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
start_daemon
wait_for 20 "the second cycle's renewal" agentd_logged '^INFO rotated cert kind=tls-client' 2
agentd_stop
ps_stop
presented=$(grep '^POST /v2/certs/tls-client ' "$PS_DIR/serials" | cut -d' ' -f3)
assert_eq "$(echo "$presented" | head -n 2)" "$((16#$first))
$(head -n 1 "$PS_DIR/issued")" "renewed client certificate: presented from the next cycle on"

# Workers that fail after a good cycle (the worker beside the supervisor is
# replaced by one that runs the real worker twice, the start-up check and
# the first cycle, then fails every cycle; the workers that record a failed
# attempt are real): each is recorded as a failed attempt beside the good
# cycle's stages, and fenlo doctor fails the last cycle instead of showing
# the old stages as passed.
machine
bb_sh 'rm /etc/systemd/system/fenlo-alloy.service'
mkdir -p "$BB_DIR/progs"
cp "$FENLO_BUILD_DIR/cmd/fenlo-agentd/fenlo-agentd" "$BB_DIR/progs/"
cat >"$BB_DIR/progs/fenlo-agentd-worker" <<EOF
#!/bin/bash
# Builtins only: the daemon's PATH has no /bin.
IFS= read -r -d '' request
worker() { exec "$FENLO_BUILD_DIR/cmd/fenlo-agentd/fenlo-agentd-worker" < <(printf '%s' "\$request"); }
[[ \$request == *'"kind":"attempt"'* ]] && worker
read -r runs <"$BB_DIR/worker-runs" 2>/dev/null || runs=0
echo \$((runs + 1)) >"$BB_DIR/worker-runs"
((runs < 2)) && worker
echo "worker: out of memory" >&2
exit 3
EOF
chmod +x "$BB_DIR/progs/fenlo-agentd-worker"
start_daemon PATH="$BB_DIR/fakebin:$BB_DIR/progs:$BB_PROGRAMS"
wait_for 20 "two failed workers" agentd_logged '^ERRO cycle worker failed' 2
agentd_stop
record=$(bb_upper /var)/lib/fenlo/last-cycle.json
echo "--- last-cycle.json after a good cycle and failed workers"
cat "$record"
assert_eq "$(jq -r '.failed_attempt.failure' "$record")" "exit status 3" "failed worker: recorded as a failed attempt"
assert_eq "$(jq -r '[.stages[].name] | join(" ")' "$record")" "rotation trust repository telemetry" \
  "failed worker: the good cycle's stages kept beside it"
assert_eq "$(jq -r '.failed_attempt.started > .ended' "$record")" "true" "failed worker: the attempt came after the good cycle"
bb_run fenlo doctor
assert_eq "$(bb_status)" "1" "failed worker: doctor fails"
assert_contains "$(bb_stdout | grep 'last cycle')" "✗ last cycle" "failed worker: the last cycle is a cross"
assert_contains "$(bb_stdout | grep 'last cycle')" "failed: exit status 3; last finished cycle ended" \
  "failed worker: doctor says how it failed"
assert_eq "$(bb_stdout | grep -c '^  ✓ cycle: ')" "0" "failed worker: no stage of the old cycle shown as passed"
assert_eq "$(bb_stdout | grep -c '^  ⚠ cycle: .*not the latest attempt')" "4" "failed worker: its stages shown as not current"
ps_stop

bb_done
