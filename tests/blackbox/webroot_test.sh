#!/bin/bash
# fenlo-agentd's web root CA against hostile answers of the provisioning
# server, with the distribution's real update-ca-certificates building the
# system bundle in the sandbox: each answer is refused with a record saying
# why, the installed anchor stays, and the bundle still loads and still
# verifies a leaf of the good root (and nothing of another CA). Then the
# refresh that is owed: one that failed is run by the next pass.
source "$(dirname "$0")/harness.sh"
source "$(dirname "$0")/provserver.sh"
source "$(dirname "$0")/agentd.sh"
trust_line() { bb_stderr | grep '^INFO trust\|^ERRO trust'; }
anchor=/usr/local/share/ca-certificates/fenlo-web-root-ca.crt
bundle=/etc/ssl/certs/ca-certificates.crt

# The real tool, recorded like a fake, with the system's PATH it needs.
real_refresh() {
  bb_fake update-ca-certificates 'PATH=/usr/sbin:/usr/bin:/sbin:/bin exec /usr/sbin/update-ca-certificates >/dev/null'
}

# One daemon cycle against a server answering the web root with FILE.
cycle_with() {
  ps_start --file "/v2/ca/web-root.crt=$BB_DIR/$1"
  ps_machine
  ps_cert client 4800
  ps_cert host 4800 --dns host.mesh.example
  agentd_until '^INFO trust\|^ERRO trust'
  ps_stop
}

# "ok" when the sandbox's system bundle verifies the leaf.
verifies() { bb_exec openssl verify -CAfile "$bundle" "$BB_DIR/$1" >/dev/null 2>&1 && echo ok || echo refused; }

bb_init
bb_fake systemctl 'exit 0'
real_refresh
[[ -x /usr/sbin/update-ca-certificates ]] || { bb_fail "update-ca-certificates is not installed"; bb_done; exit; }
cd "$BB_DIR" || exit 1
pki() { "$FENLO_BUILD_DIR/tests/testcert" "$@"; }
pki --cn "Fenlo Web Root CA" --ca --hours 87600 --cert root.pem --key root.key
pki --cn "www.fenlo.test" --hours 2400 --dns www.fenlo.test --cert leaf.pem --ca-cert root.pem --ca-key root.key
pki --cn "Unrelated CA" --ca --hours 87600 --cert other.pem --key other.key
pki --cn "bank.example" --hours 2400 --dns bank.example --cert other-leaf.pem --ca-cert other.pem --ca-key other.key
pki --cn "Expired CA" --ca --hours -1 --cert expired.pem
pki --cn "self-signed.example" --hours 2400 --cert selfleaf.pem

# The good root goes in; the bundle then verifies its leaf only.
cycle_with root.pem
assert_eq "$(trust_line)" \
  'INFO trust web_ca_changed=true web_ca="anchor installed/rotated" dns_healthy=false dns_changed=false dns=""' \
  "good root: installed"
assert_eq "$(verifies leaf.pem)" "ok" "good root: the bundle verifies its leaf"
assert_eq "$(verifies other-leaf.pem)" "refused" "good root: another CA's leaf is not trusted"
assert_eq "$(bb_exec cat /var/lib/fenlo/trust-refresh.owed 2>&1)" \
  "cat: /var/lib/fenlo/trust-refresh.owed: No such file or directory" "good root: no refresh owed"

# The hostile answers, each after the good root.
{ cat root.pem other.pem; } >two-cas.pem
{ cat root.pem; printf -- '-----BEGIN CERTIFICATE-----\nMIIB!!not*base64\n-----END CERTIFICATE-----\n'; } >bad-base64.pem
{ cat root.pem; printf -- '-----BEGIN CERTIFICATE-----\n'; sed -n 2p root.pem; } >unterminated.pem
{ cat root.pem; printf -- '-----BEGIN CERTIFICATE-----\n%s\n-----END CERTIFICATE-----\n' "$(printf 'not DER' | base64)"; } >non-der.pem
{ cat root.pem; head -c $((8000000 - $(stat -c %s root.pem))) /dev/zero | tr '\0' '#'; } >huge.pem
declare -A why=(
  [two-cas.pem]="2 PEM blocks, not exactly one certificate"
  [bad-base64.pem]="2 PEM blocks, not exactly one certificate"
  [unterminated.pem]="2 PEM blocks, not exactly one certificate"
  [non-der.pem]="2 PEM blocks, not exactly one certificate"
  [selfleaf.pem]="not a CA certificate (basic constraints CA:TRUE missing)"
  [expired.pem]="expired at "
  [other-leaf.pem]="not a CA certificate (basic constraints CA:TRUE missing)"
  [huge.pem]="$(stat -c %s huge.pem) bytes, more than the 65536 a CA certificate takes"
)
for body in two-cas.pem bad-base64.pem unterminated.pem non-der.pem selfleaf.pem expired.pem other-leaf.pem huge.pem; do
  : >"$BB_DIR/calls"
  cycle_with "$body"
  assert_contains "$(trust_line)" \
    "ERRO trust reconcile failed err=\"web-ca: certs: anchor refused: ${why[$body]}" "$body: refused, saying why"
  assert_eq "$(bb_exec cat "$anchor" 2>&1)" "$(cat root.pem)" "$body: the anchor is unchanged"
  assert_eq "$(bb_calls update-ca-certificates)" "" "$body: no refresh"
  assert_eq "$(verifies leaf.pem)" "ok" "$body: the bundle still loads and verifies the good leaf"
  assert_eq "$(verifies other-leaf.pem)" "refused" "$body: the other CA's leaf is still not trusted"
done

# A refresh that fails leaves it owed; the next pass runs it first.
pki --cn "Fenlo Web Root CA 2" --ca --hours 87600 --cert root2.pem --key root2.key
pki --cn "www2.fenlo.test" --hours 2400 --dns www2.fenlo.test --cert leaf2.pem --ca-cert root2.pem --ca-key root2.key
bb_fake update-ca-certificates 'exit 1'
cycle_with root2.pem
assert_eq "$(trust_line)" 'ERRO trust reconcile failed err="web-ca: exit status 1"
INFO trust web_ca_changed=false web_ca="error: exit status 1" dns_healthy=false dns_changed=false dns=""' \
  "failed refresh: the error record, then each part's outcome"
assert_eq "$(bb_exec cat "$anchor")" "$(cat root2.pem)" "failed refresh: the new anchor is on disk"
assert_eq "$(verifies leaf2.pem)" "refused" "failed refresh: the bundle does not have it yet"
real_refresh
cycle_with root2.pem
assert_eq "$(trust_line)" \
  'INFO trust web_ca_changed=false web_ca="in sync; owed trust store refresh done" dns_healthy=false dns_changed=false dns=""' \
  "failed refresh: the next pass runs it"
assert_eq "$(verifies leaf2.pem)" "ok" "failed refresh: the bundle has the new root"
assert_eq "$(verifies leaf.pem)" "refused" "failed refresh: the old root is gone"
cycle_with root2.pem
assert_contains "$(trust_line)" 'web_ca="in sync" ' "failed refresh: nothing owed after that"

bb_done
