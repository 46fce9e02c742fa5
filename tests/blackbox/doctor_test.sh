#!/bin/bash
# fenlo doctor on an enrolled machine against the loopback provisioning
# server: healthy, every check passes; then one fault at a time, each its
# expected mark, hint and exit status. The machine's trust store is built
# by the real update-ca-certificates.
source "$(dirname "$0")/harness.sh"
source "$(dirname "$0")/provserver.sh"

bb_init
ps_start
ps_machine 'nebula_iface: fenlo0' 'nebula_service: nebula-fenlo.service' 'trust:' '  enabled: false'
ps_cert client 2400
ps_cert host 2400 --dns host.mesh.example
bb_fake systemctl '[[ $1 == is-active && ( $2 == fenlo-agentd.service || $2 == nebula-fenlo.service ) ]] && { echo active; exit 0; }
echo inactive; exit 3'
bb_fake ip '[[ $3 == fenlo0 ]] || exit 1; echo "9: fenlo0: <POINTOPOINT,MULTICAST,NOARP,UP,LOWER_UP> mtu 1300"'
bb_fake pacman 'exit 0'
bb_sh "cp '$PS_DIR/ca.crt' /usr/local/share/ca-certificates/fenlo-root-ca.crt && update-ca-certificates >/dev/null 2>&1 &&
  printf '[options]\n[fenloarch]\nServer = https://pkg.example/\$arch\n' >/etc/pacman.conf &&
  echo '127.0.0.1 mesh.fenlo.dev' >>/etc/hosts"

# A last cycle that ended a minute ago: RESULT is the trust stage's outcome.
last_cycle() {
  local trust=${1:-ok} reason=${2:-unchanged}
  bb_sh "cat >/var/lib/fenlo/last-cycle.json <<JSON
{\"started\": \"$(date -u -d '-2 min' +%FT%TZ)\", \"ended\": \"$(date -u -d '-1 min' +%FT%TZ)\",
 \"next_due\": \"$(date -u -d '+6 hours -2 min' +%FT%TZ)\",
 \"stages\": [{\"name\": \"rotation\", \"outcome\": \"ok\", \"reason\": \"not due\", \"certs\": []},
  {\"name\": \"trust\", \"outcome\": \"$trust\", \"reason\": \"$reason\"},
  {\"name\": \"repository\", \"outcome\": \"ok\", \"reason\": \"already configured\"},
  {\"name\": \"telemetry\", \"outcome\": \"skipped\", \"reason\": \"telemetry off\"}]}
JSON"
}
last_cycle
bb_sh 'cp -a /etc/fenlo/tls /root/tls.orig'
restore() { bb_sh 'rm -rf /etc/fenlo/tls && cp -a /root/tls.orig /etc/fenlo/tls'; }

# doctor_case NAME WANT_STATUS LINE_PATTERN [HINT_PATTERN]: runs fenlo doctor
# (through faketime when FAKETIME_AT is set) and checks its exit status, the
# check's line and the hint line after it.
doctor_case() {
  local name=$1 want=$2 line=$3 hint=${4:-}
  if [[ -n ${FAKETIME_AT:-} ]]; then bb_run faketime "$FAKETIME_AT" fenlo doctor; else bb_run fenlo doctor; fi
  assert_eq "$(bb_status)" "$want" "$name: exit status"
  local found
  found=$(bb_stdout | grep -m1 -A1 -E "^  $line" || true)
  [[ -n $found ]] && bb_pass "$name: $line" || bb_fail "$name: no line matching $line in: $(bb_stdout)"
  if [[ -n $hint ]]; then
    [[ $(sed -n 2p <<<"$found") =~ $hint ]] && bb_pass "$name: hint" || bb_fail "$name: hint /$hint/ in: $found"
  fi
}

# Healthy: every line a tick, exit 0, nothing written anywhere.
before=$(cd "$BB_DIR/upper" && find . -printf '%p %T@\n' | sort)
bb_run fenlo doctor
assert_eq "$(bb_status)" "0" "healthy: exit 0"
assert_eq "$(bb_stdout | grep -cE '^  [⚠✗]')" "0" "healthy: no warning or failure"
assert_eq "$(bb_stdout | grep -cE '^  ✓ ')" "21" "healthy: twenty checks and the summary, each a tick"
assert_contains "$(bb_stdout)" "✓ every check passed" "healthy: the summary"
assert_contains "$(bb_stdout)" "✓ provisioning server    $PS_URL answered a request made with the client identity" \
  "healthy: the server answered"
assert_eq "$(cd "$BB_DIR/upper" && find . -printf '%p %T@\n' | sort)" "$before" "healthy: nothing written"
bb_run fenlo doctor --json
assert_eq "$(bb_status)" "0" "json: exit 0"
assert_eq "$(bb_stdout | grep -o '"result":"[a-z]*"' | sort | uniq -c | sed 's/^ *//')" '20 "result":"ok"' \
  "json: twenty checks, every result ok"
assert_contains "$(bb_stdout)" '{"name":"clock","result":"ok"' "json: the clock check"
NO_COLOR= bb_run env FORCE_COLOR=1 fenlo doctor
assert_not_contains "$(bb_stdout)" $'\x1b' "no colour without a terminal"

# Mismatched key pair.
bb_exec testcert --cn other --hours 100 --cert /root/other.crt --key /etc/fenlo/tls/client.key \
  --ca-cert "$PS_DIR/ca.crt" --ca-key "$PS_DIR/ca.key"
doctor_case "mismatched pair" 1 "✗ client key pair +certs: private key does not match certificate" "fenlo (rotate|join)"
assert_contains "$(bb_stdout)" "✗ provisioning server    nothing sent: certs: private key does not match certificate" \
  "mismatched pair: nothing is sent to the server"
restore

# A certificate inside the renewal window: a warning, exit 0.
ps_cert host 240 --dns host.mesh.example
doctor_case "inside the window" 0 "⚠ server certificate +expires .* inside the renewal window" "fenlo rotate renews it now"
restore

# The clock before the certificates' start: the clock check fails, and the
# server's TLS with it. libfaketime and AddressSanitizer both take over
# malloc and deadlock at start, so the sanitizer run leaves this to the g++ one.
if bb_sanitized; then
  echo "skipped: the faked clock in a sanitizer build"
else
  FAKETIME_AT="$(date -u -d '-500 days' '+%F %T')" doctor_case "clock" 1 "✗ clock +the clock says .*before the client certificate's start" "timedatectl"
  assert_contains "$(bb_stdout)" "✗ provisioning server    TLS:" "clock: the server's TLS fails too"
fi

# A failed stage in the last cycle.
last_cycle failed "dns: systemd-resolved not active"
doctor_case "failed stage" 1 "✗ cycle: trust +failed: dns: systemd-resolved not active" "journalctl -u fenlo-agentd"
last_cycle

# A missing anchor.
bb_sh 'mv /usr/local/share/ca-certificates/fenlo-root-ca.crt /root/'
doctor_case "missing anchor" 1 "✗ anchor fenlo-root-ca.crt +not installed in /usr/local/share/ca-certificates" "fenlo join"
bb_sh 'mv /root/fenlo-root-ca.crt /usr/local/share/ca-certificates/'

# Impossible times: a cycle that ends 300 days from now, and one from 2001
# that claims its next cycle in 2100.
bb_sh "cat >/var/lib/fenlo/last-cycle.json <<JSON
{\"started\": \"$(date -u -d '+300 days' +%FT%TZ)\", \"ended\": \"$(date -u -d '+300 days' +%FT%TZ)\",
 \"stages\": [{\"name\": \"trust\", \"outcome\": \"ok\", \"reason\": \"unchanged\"}]}
JSON"
doctor_case "cycle in the future" 1 "✗ last cycle +started .*, in the future" "set the clock"
bb_sh 'cat >/var/lib/fenlo/last-cycle.json <<JSON
{"started": "2001-01-01T00:00:00Z", "ended": "2001-01-01T00:01:00Z", "next_due": "2100-01-01T00:00:00Z",
 "stages": [{"name": "trust", "outcome": "ok", "reason": "unchanged"}]}
JSON'
doctor_case "a record from 2001 due in 2100" 1 "✗ last cycle +next due 2100-01-01T00:00:00Z, more than one period" "set the clock"
assert_not_contains "$(bb_stdout)" "every check passed" "a record from 2001 due in 2100: no summary of success"
# A failed attempt after the last good cycle.
last_cycle
bb_sh "jq '. + {failed_attempt: {started: \"$(date -u -d '-30 sec' +%FT%TZ)\", ended: \"$(date -u +%FT%TZ)\", failure: \"signal: Killed\"}}' \
  /var/lib/fenlo/last-cycle.json >/root/lc && mv /root/lc /var/lib/fenlo/last-cycle.json"
doctor_case "failed attempt" 1 "✗ last cycle +attempt of .* failed: signal: Killed; last finished cycle ended" "journalctl"
assert_contains "$(bb_stdout)" "⚠ cycle: trust" "failed attempt: the good cycle's stage is not a tick"
last_cycle

# The anchor swapped for another CA, then the fleet's with a second CA
# appended: the name alone proves nothing.
bb_sh 'cp /usr/local/share/ca-certificates/fenlo-root-ca.crt /root/anchor.orig'
bb_exec testcert --cn "Not The Fleet" --hours 100 --ca --cert /usr/local/share/ca-certificates/fenlo-root-ca.crt
bb_sh 'update-ca-certificates >/dev/null 2>&1'
doctor_case "swapped anchor" 1 "✗ anchor fenlo-root-ca.crt +.* is not the fleet's certificate in /var/lib/fenlo/fenlo-root-ca.pem" "fenlo join"
bb_exec testcert --cn "Second CA" --hours 100 --ca --cert /root/second.crt
bb_sh 'cat /root/anchor.orig /root/second.crt >/usr/local/share/ca-certificates/fenlo-root-ca.crt && update-ca-certificates >/dev/null 2>&1'
doctor_case "appended anchor" 1 "✗ anchor fenlo-root-ca.crt +.* holds more than the fleet's certificate" "fenlo join"
bb_sh 'cp /root/anchor.orig /usr/local/share/ca-certificates/fenlo-root-ca.crt && update-ca-certificates >/dev/null 2>&1'

# A client certificate anyone may replace.
bb_sh 'chown nobody /etc/fenlo/tls/client.crt && chmod 0666 /etc/fenlo/tls/client.crt'
doctor_case "client.crt nobody's, 0666" 1 "✗ tls files +/etc/fenlo/tls/client.crt is owned by user 65534, not root" "chown root:root"
restore

# A server that takes the connection and never answers: ends within 15 s.
"$FENLO_BUILD_DIR/tests/dnsblackhole" 127.0.1.91 >/dev/null &
blackhole=$!
on_exit kill_job "$blackhole"
bb_sh "sed -i 's|^provision_url: .*|provision_url: https://127.0.1.91:53|' /etc/fenlo/fenlo.yaml"
start=${EPOCHREALTIME/./}
doctor_case "silent server" 1 "✗ provisioning server +timeout: .* did not answer within 10 s" "proxy or firewall"
elapsed=$(((${EPOCHREALTIME/./} - start) / 1000000))
((elapsed < 15)) && bb_pass "silent server: ended in ${elapsed} s" || bb_fail "silent server: took ${elapsed} s"
kill_job "$blackhole"
bb_sh "sed -i 's|^provision_url: .*|provision_url: $PS_URL|' /etc/fenlo/fenlo.yaml"

# A stopped server: the connection is refused.
ps_stop
doctor_case "stopped server" 1 "✗ provisioning server +TCP: " "network path and any firewall"
bb_done
