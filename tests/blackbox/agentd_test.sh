#!/bin/bash
# fenlo-agentd against the loopback provisioning server: the first cycle's
# records, rotation of what is due, the configured renew window, the last
# cycle's record on disk, a clean stop on SIGTERM and the fatal start-up
# lines.
source "$(dirname "$0")/harness.sh"
source "$(dirname "$0")/provserver.sh"
source "$(dirname "$0")/agentd.sh"

# Starts the daemon in the sandbox, waits until its log holds $1 records,
# stops it with SIGTERM and keeps its output and exit status. Its PATH holds
# only the sandbox's stand-ins and this build: with neither pacman nor
# apt-get to find, the repository stage logs nothing. The trust stage is
# switched off here (trust_test.sh covers it), so the records are rotation's.
# The stop waits for the supervisor to have added the next due time to the
# cycle's record.
agentd_cycle() {
  agentd_start FENLO_TRUST_ENABLED=false
  wait_for 20 "$1 levelled records" agentd_logged '^INFO \|^WARN \|^ERRO ' "$1"
  wait_for 20 "the last cycle's record with its next due time" grep -q '"next_due"' "$(record)"
  agentd_stop
}

tls=/etc/fenlo/tls
record() { echo "$(bb_upper /var)/lib/fenlo/last-cycle.json"; }
# Each stage of the record as "name outcome: reason".
record_stages() { jq -r '.stages[] | "\(.name) \(.outcome): \(.reason)"' "$(record)"; }
show_record() {
  echo "--- last-cycle.json ($1)"
  cat "$(record)"
}

# A due client certificate and a server certificate far from expiry.
bb_init
ps_start
ps_machine
ps_cert client 240
ps_cert host 4800 --dns host.mesh.example
client_end=$(ps_enddate $tls/client.crt)
host_end=$(ps_enddate $tls/host.crt)
agentd_cycle 3
upper=$(bb_upper /etc)/fenlo/tls
# The rotated record names the end of the certificate now in place.
new_end=$(date -u -d "$(openssl x509 -noout -enddate -in "$upper/client.crt" | cut -d= -f2)" '+%Y-%m-%d %H:%M:%S')
[[ $new_end != "$client_end" ]] && bb_pass "the new client certificate ends later than the old" ||
  bb_fail "the new client certificate ends as the old did: $new_end"
assert_eq "$(bb_status)" "0" "SIGTERM: exit 0"
assert_eq "$(bb_stderr)" "INFO running rotation check
INFO cert status kind=tls-server path=$tls/host.crt reason=\"not due\" not_after=\"$host_end +0000 UTC\"
INFO rotated cert kind=tls-client path=$tls/client.crt not_after=\"$new_end +0000 UTC\"
INFO telemetry tier=off config=/etc/alloy/config.alloy changed=false reloaded=false reason=\"telemetry off\"
INFO daemon shutting down" "first cycle records, then the shutdown record"
assert_eq "$(bb_stdout)" "" "nothing on standard output"
show_record "after one cycle"
assert_mode "$(record)" 644 "the last cycle's record is 0644"
assert_eq "$(record_stages)" "rotation changed: tls-server: not due; tls-client: within renew window
trust skipped: trust disabled
repository skipped: neither pacman nor apt-get found
telemetry skipped: telemetry off" "the record: four stages in order, with outcome and reason"
assert_eq "$(jq -r '.stages[0].certs[] | "\(.kind)=\(.not_after)"' "$(record)")" "tls-server=${host_end/ /T}Z
tls-client=${new_end/ /T}Z" "the record: each certificate's end after the cycle"
# The ticker is set before the first cycle starts, so the next is due at
# most one period (six hours) after this one started.
assert_eq "$(jq '.started <= .ended and .ended < .next_due and
  (.next_due | fromdate) - (.started | fromdate) <= 6 * 3600' "$(record)")" "true" \
  "the record: started, ended, next due in order, the next due within one period"
assert_eq "$(ls -A "$(dirname "$(record)")")" "fenlo-root-ca.pem
last-cycle.json" "no temporary file left beside the record"
assert_mode "$upper/client.key" 600 "rotated client.key is 0600"
assert_eq "$(openssl verify -CAfile "$PS_DIR/ca.crt" "$upper/client.crt" 2>&1)" "$upper/client.crt: OK" \
  "rotated client certificate verifies"
ps_stop
assert_eq "$(cat "$PS_DIR/requests")" "POST /v2/certs/tls-client CN=client" "one signing call, with the client certificate"

# renew_before 48h: 47 hours out is renewed, 49 hours out is not.
bb_init
ps_start
ps_machine "rotation:" "    renew_before: 48h"
ps_cert client 49
ps_cert host 47 --dns host.mesh.example --dns alt.mesh.example
client_end=$(ps_enddate $tls/client.crt)
agentd_cycle 3
upper=$(bb_upper /etc)/fenlo/tls
host_end=$(date -u -d "$(openssl x509 -noout -enddate -in "$upper/host.crt" | cut -d= -f2)" '+%Y-%m-%d %H:%M:%S')
assert_eq "$(bb_status)" "0" "48h window: exit 0"
assert_eq "$(bb_stderr | sed -n '2,3p')" "INFO rotated cert kind=tls-server path=$tls/host.crt not_after=\"$host_end +0000 UTC\"
INFO cert status kind=tls-client path=$tls/client.crt reason=\"not due\" not_after=\"$client_end +0000 UTC\"" \
  "48h window: server at 47h rotated, client at 49h left"
assert_eq "$(openssl x509 -in "$upper/host.crt" -noout -ext subjectAltName | tail -n 1 | tr -d ' ')" \
  "DNS:host.mesh.example,DNS:alt.mesh.example" "renewed server certificate keeps its names in order"
assert_eq "$(openssl x509 -in "$upper/host.crt" -noout -subject)" "subject=CN = host.mesh.example" \
  "renewed server certificate is named after its first name"
ps_stop

# Failing rotation: logged as the start-up failure, the daemon keeps running.
bb_init
ps_start
ps_machine
ps_cert client 4800
agentd_cycle 4
assert_eq "$(bb_status)" "0" "failing rotation: still a clean stop"
assert_eq "$(bb_stderr | sed -n 5p)" \
  "ERRO startup rotation failed err=\"tls-server: certs: reading $tls/host.crt: open $tls/host.crt: No such file or directory\"" \
  "failing rotation: one error record"
show_record "after a failing rotation"
assert_eq "$(record_stages | head -n 1)" \
  "rotation failed: tls-server: certs: reading $tls/host.crt: open $tls/host.crt: No such file or directory" \
  "failing rotation: the record says rotation failed, and why"
assert_eq "$(jq -r '.stages[0].certs[] | "\(.kind)=\(.not_after)"' "$(record)")" "tls-server=
tls-client=$(ps_enddate $tls/client.crt | tr ' ' T)Z" "failing rotation: an unreadable certificate's end is empty"
assert_eq "$(jq 'has("next_due")' "$(record)")" "true" "failing rotation: the next due time is there"
ps_stop

# No client certificate: a fatal line naming the path, nothing levelled.
bb_init
ps_start
ps_machine
bb_run fenlo-agentd
assert_eq "$(bb_status)" "1" "no client.crt: exit 1"
stamp='[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}'
if [[ "$(bb_stderr)" =~ ^$stamp\ daemon:\ daemon:\ loading\ client\ cert:\ open\ $tls/client\.crt:\ No\ such\ file\ or\ directory$ ]]; then
  bb_pass "no client.crt: one fatal line with the date, time and path"
else
  bb_fail "no client.crt: fatal line was: $(bb_stderr)"
fi
ps_stop

# No configuration at all.
bb_init
bb_run fenlo-agentd
assert_eq "$(bb_status)" "1" "no configuration: exit 1"
if [[ "$(bb_stderr)" =~ ^$stamp\ load\ config:\ open\ /etc/fenlo/fenlo\.yaml:\ No\ such\ file\ or\ directory$ ]]; then
  bb_pass "no configuration: fatal line"
else
  bb_fail "no configuration: fatal line was: $(bb_stderr)"
fi
bb_done
