#!/bin/bash
# fenlo-agentd's trust stage against the loopback provisioning server: the
# web root CA anchor and its copy, a body that is no certificate, the
# resolver unit, the DNS probe through the sandbox's own resolver
# configuration, trust switched off, a stop while a lookup hangs, and the
# last cycle's record when the web root is refused.
source "$(dirname "$0")/harness.sh"
source "$(dirname "$0")/provserver.sh"
source "$(dirname "$0")/agentd.sh"
trust_line() { bb_stderr | grep '^INFO trust\|^ERRO trust'; }
# The calls of the trust stage: without the telemetry stage's, which makes
# sure in every cycle that the (unconfigured) collector stays off.
trust_calls() { bb_calls "$@" | grep -v '^systemctl disable --now fenlo-alloy$' || true; }
is_active="systemctl is-active --quiet systemd-resolved.service"

machine() {
  ps_machine "$@"
  ps_cert client 4800
  ps_cert host 4800 --dns host.mesh.example
  bb_fake update-ca-certificates 'exit 0'
  bb_fake_systemd systemd-resolved.service
}

# The served web root becomes the anchor and its copy; a restart finds it in sync.
bb_init
ps_start
machine
agentd_until '^INFO trust\|^ERRO trust'
assert_eq "$(bb_status)" "0" "web CA: exit 0"
assert_eq "$(trust_line)" \
  'INFO trust web_ca_changed=true web_ca="anchor installed/rotated" dns_healthy=false dns_changed=false dns=""' \
  "web CA: installed"
anchor=$(bb_upper /usr/local)/share/ca-certificates/fenlo-web-root-ca.crt
copy=$(bb_upper /var)/lib/fenlo/fenlo-web-root-ca.pem
assert_eq "$(cmp "$anchor" "$PS_DIR/web-root.crt" && cmp "$copy" "$PS_DIR/web-root.crt" && echo same)" "same" \
  "web CA: anchor and state copy hold the served bytes"
assert_mode "$copy" 644 "web CA: state copy mode"
assert_eq "$(trust_calls)" "update-ca-certificates" "web CA: store refreshed, no systemctl without an interface"
: >"$BB_DIR/calls"
agentd_until '^INFO trust\|^ERRO trust'
assert_eq "$(trust_line)" 'INFO trust web_ca_changed=false web_ca="in sync" dns_healthy=false dns_changed=false dns=""' \
  "web CA: restart finds it in sync"
assert_eq "$(trust_calls)" "" "web CA: nothing run when in sync"
ps_stop
assert_contains "$(cat "$PS_DIR/requests")" "GET /v2/ca/web-root.crt CN=client" "web CA: fetched with the client certificate"

# A body that is not a certificate leaves the installed anchor alone.
bb_init
printf 'not a certificate\n' >"$BB_DIR/bad.pem"
ps_start --file "/v2/ca/web-root.crt=$BB_DIR/bad.pem"
machine
bb_sh 'echo old-anchor >/usr/local/share/ca-certificates/fenlo-web-root-ca.crt'
# The stop waits for the last cycle's record, with the supervisor's next due time.
record=$(bb_upper /var)/lib/fenlo/last-cycle.json
agentd_start
wait_for 20 "the trust record" agentd_logged '^INFO trust'
wait_for 20 "the last cycle's record with its next due time" grep -q '"next_due"' "$record"
agentd_stop
assert_eq "$(trust_line)" \
  'ERRO trust reconcile failed err="web-ca: certs: anchor refused: no PEM block"
INFO trust web_ca_changed=false web_ca="error: certs: anchor refused: no PEM block" dns_healthy=false dns_changed=false dns=""' \
  "bad body: the error record, then each part's outcome"
echo "--- last-cycle.json (web root refused)"
cat "$record"
assert_eq "$(jq -r '.stages[] | "\(.name) \(.outcome)"' "$record" | paste -sd ' ')" \
  "rotation ok trust failed repository skipped telemetry skipped" "bad body: the record's outcomes"
assert_eq "$(jq -r '.stages[1].reason' "$record")" "web-ca: certs: anchor refused: no PEM block" \
  "bad body: the record says why trust failed"
assert_eq "$(cat "$(bb_upper /usr/local)/share/ca-certificates/fenlo-web-root-ca.crt")" "old-anchor" \
  "bad body: anchor untouched"
ps_stop

# Mesh DNS: the resolver unit, a probe name from /etc/hosts, then one that
# does not resolve. The sandbox resolves through files, then a name server
# on a loopback address where nothing listens.
bb_init
ps_start
dns_machine() {
  machine "nebula_iface: fenlo0" "trust:" "  dns_probe: $1"
  bb_sh "rm -f /etc/resolv.conf && echo 'nameserver 127.0.1.97' >/etc/resolv.conf &&
    echo 'hosts: files dns' >/etc/nsswitch.conf && echo '127.0.0.1 probe.fenlo.test' >>/etc/hosts"
}
dns_machine probe.fenlo.test
agentd_until '^INFO trust\|^ERRO trust'
assert_eq "$(trust_line)" \
  'INFO trust web_ca_changed=true web_ca="anchor installed/rotated" dns_healthy=true dns_changed=true dns="resolved ok"' \
  "dns: unit written, probe name from /etc/hosts resolves"
assert_eq "$(trust_calls systemctl)" "$is_active
systemctl daemon-reload
systemctl is-enabled --quiet fenlo-resolved.service
systemctl is-active --quiet fenlo-resolved.service
systemctl enable --now fenlo-resolved.service" "dns: unit reloaded, enabled and started once systemd-resolved is seen running"
# Verified beside the package's Nebula unit under the name it binds to.
src=$(cd "$(dirname "$0")/../.." && pwd)
bb_sh "cp '$src/packaging/systemd/nebula-fenlo.service' /etc/systemd/system/nebula-fenlo0.service"
bb_run systemd-analyze verify --man=no /etc/systemd/system/fenlo-resolved.service /etc/systemd/system/nebula-fenlo0.service
assert_eq "$(bb_stderr | grep -v 'resolvectl is not executable' || true)" "" \
  "dns: systemd-analyze verify accepts the unit"
: >"$BB_DIR/calls"
agentd_until '^INFO trust\|^ERRO trust'
assert_contains "$(trust_line)" 'dns_healthy=true dns_changed=false dns="resolved ok"' "dns: second start, unit current"
assert_eq "$(trust_calls systemctl)" "$is_active
systemctl is-enabled --quiet fenlo-resolved.service
systemctl is-active --quiet fenlo-resolved.service" "dns: second start, unit enabled and running, runs no systemctl but the questions"
# The repair's restart fails: systemctl's own words are in the error.
bb_fake systemctl 'case "$1" in restart) echo "Failed to restart fenlo-resolved.service: Unit nebula-fenlo0.service not found." >&2; exit 5 ;; esac'
bb_sh "sed -i 's/dns_probe: .*/dns_probe: nothing.fenlo.test/' /etc/fenlo/fenlo.yaml"
: >"$BB_DIR/calls"
agentd_until '^INFO trust\|^ERRO trust'
assert_eq "$(trust_line)" 'ERRO trust reconcile failed err="dns: exit status 5 (Failed to restart fenlo-resolved.service: Unit nebula-fenlo0.service not found.)"
INFO trust web_ca_changed=false web_ca="in sync" dns_healthy=false dns_changed=false dns="probe failed; repair failed"' \
  "dns: a failed restart says why, and the web CA part is still logged"
assert_eq "$(trust_calls systemctl)" "$is_active
systemctl is-enabled --quiet fenlo-resolved.service
systemctl is-active --quiet fenlo-resolved.service
systemctl daemon-reload
systemctl restart fenlo-resolved.service" "dns: the resolver restarted once"
bb_fake systemctl 'exit 0'
agentd_until '^INFO trust\|^ERRO trust'
assert_contains "$(trust_line)" 'dns_healthy=false dns_changed=false dns="probe failed; nothing.fenlo.test not resolving"' \
  "dns: unresolvable probe name, named"
# Not resolving after the repair is no error of the pass, but the record
# says the stage failed and fenlo doctor does not tick it.
record=$(bb_upper /var)/lib/fenlo/last-cycle.json
assert_eq "$(jq -r '.stages[] | select(.name == "trust") | "\(.outcome): \(.reason)"' "$record")" \
  "failed: web CA: in sync; DNS: probe failed; nothing.fenlo.test not resolving" "dns: not resolving is a failed stage"
bb_run fenlo doctor
assert_contains "$(bb_stdout)" "✗ cycle: trust           failed: web CA: in sync; DNS: probe failed; nothing.fenlo.test not resolving" \
  "dns: doctor shows the failed stage"
# An enable that fails: the stage failed, with systemctl's words.
bb_fake systemctl 'case "$1" in is-enabled) exit 1 ;; enable) echo "Failed to enable unit: Access denied" >&2; exit 1 ;; esac'
agentd_until '^INFO trust\|^ERRO trust'
assert_eq "$(jq -r '.stages[] | select(.name == "trust") | "\(.outcome): \(.reason)"' "$record")" \
  "failed: dns: nebula: enable fenlo-resolved.service: exit status 1 (Failed to enable unit: Access denied)" \
  "dns: a failed enable is a failed stage"
bb_fake systemctl 'exit 0'

# trust.enabled false: no trust record at all.
bb_sh "printf 'trust:\n  enabled: false\n' >>/etc/fenlo/fenlo.yaml && sed -i '/dns_probe/d; 0,/^trust:/{/^trust:/d}' /etc/fenlo/fenlo.yaml"
SETTLE=0.3 agentd_until '^INFO cert status kind=tls-client'
assert_eq "$(trust_line)" "" "disabled: no trust record"
assert_eq "$(bb_stderr | tail -n 1)" "INFO daemon shutting down" "disabled: the cycle still ran"

# A stop while the probe hangs on a name server that never answers.
bb_sh "sed -i '/^trust:/,\$d' /etc/fenlo/fenlo.yaml && printf 'trust:\n  dns_probe: hang.fenlo.test\n' >>/etc/fenlo/fenlo.yaml &&
  printf 'nameserver 127.0.1.98\noptions timeout:30 attempts:1\n' >/etc/resolv.conf"
"$FENLO_BUILD_DIR/tests/dnsblackhole" 127.0.1.98 >"$BB_DIR/blackhole.out" &
hole=$!
on_exit kill_job "$hole"
wait_for 5 "the silent name server" test -s "$BB_DIR/blackhole.out"
SETTLE=0.5 agentd_until '^INFO cert status kind=tls-client'
kill "$hole"
# Still waiting for the name server half a second on: the stop, not an
# answer, ended the probe.
assert_eq "$(grep -c '^INFO trust\|^ERRO trust' "$BB_DIR/before-stop")" "0" "hanging probe: no trust record before the stop"
assert_contains "$(cat "$BB_DIR/blackhole.out")" "query" "hanging probe: the name server was asked"
assert_eq "$(trust_line)" \
  'ERRO trust reconcile failed err="dns: context canceled"
INFO trust web_ca_changed=false web_ca="in sync" dns_healthy=false dns_changed=false dns="probe cut short by a stop"' \
  "hanging probe: the stop is reported, not read as an answer about the name"
assert_eq "$(bb_status)" "0" "hanging probe: exit 0"
assert_eq "$(bb_stderr | tail -n 1)" "INFO daemon shutting down" "hanging probe: shutdown record"
if ((STOP_MS < 1000)); then bb_pass "hanging probe: stopped in ${STOP_MS} ms"; else bb_fail "hanging probe: stop took ${STOP_MS} ms"; fi
ps_stop

# Without systemd-resolved: the DNS part says so, writes no unit, runs
# nothing and leaves resolv.conf as it was; the web CA part goes on.
bb_init
ps_start
machine "nebula_iface: fenlo0"
bb_fake systemctl 'case "$1" in is-active) exit 4 ;; esac'
bb_sh 'rm -f /etc/resolv.conf && echo "nameserver 192.0.2.53" >/etc/resolv.conf'
agentd_until '^INFO trust\|^ERRO trust'
assert_eq "$(trust_line)" 'ERRO trust reconcile failed err="dns: systemd-resolved not active"
INFO trust web_ca_changed=true web_ca="anchor installed/rotated" dns_healthy=false dns_changed=false dns="systemd-resolved not active"' \
  "no resolved: said, and the web CA still installed"
assert_eq "$(trust_calls systemctl)" "$is_active" "no resolved: no unit enabled, reloaded or restarted"
assert_eq "$(find "$(bb_upper /etc)" -path '*systemd*' -type f)" "" "no resolved: no unit written"
assert_eq "$(cat "$(bb_upper /etc)/resolv.conf")" "nameserver 192.0.2.53" "no resolved: resolv.conf untouched"
ps_stop

bb_done
