#!/bin/bash
# The floor under every trust anchor, and a refresh that is done only when
# it ran, with the distribution's real update-ca-certificates building the
# system bundle in the sandbox:
#   - fenlo-agentd's trust stage against web roots of each key type and
#     digest made by openssl: a weak one is refused naming its key size or
#     digest, never reaches the bundle, and the anchor installed before it
#     stays; a strong one replaces it and is in the bundle;
#   - an owed refresh with no tool on the search path fails the daemon's
#     trust stage and join alike, and stays owed until a tool ran;
#   - fenlo leave under cron's search path (/usr/bin:/bin, no
#     update-ca-certificates): the trust store step fails, the refresh stays
#     owed and the fleet's CAs stay in the bundle; run again with the tool
#     found, the refresh runs and they are gone.
source "$(dirname "$0")/harness.sh"
source "$(dirname "$0")/provserver.sh"
source "$(dirname "$0")/devserver.sh"
source "$(dirname "$0")/agentd.sh"
anchor=/usr/local/share/ca-certificates/fenlo-web-root-ca.crt
bundle=/etc/ssl/certs/ca-certificates.crt
system_path=/usr/sbin:/usr/bin:/sbin:/bin
[[ -x /usr/sbin/update-ca-certificates ]] || { bb_init; bb_fail "update-ca-certificates is not installed"; bb_done; exit; }

# "in" when the sandbox's system bundle holds the certificate of FILE.
in_bundle() {
  local body
  body=$(grep -v -- ----- "$BB_DIR/$1" | tr -d '\n')
  bb_exec cat "$bundle" | tr -d '\n' | grep -qF -- "$body" && echo in || echo out
}

# ca NAME [openssl req options]: a self-signed CA for ten years, NAME.pem.
ca() {
  local name=$1
  shift
  openssl req -x509 "$@" -nodes -keyout "$BB_DIR/$name.key" -out "$BB_DIR/$name.pem" -subj "/CN=Fenlo Web Root $name" \
    -days 3650 -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}

# --- the daemon's trust stage ---------------------------------------------------------
bb_init
bb_fake systemctl 'exit 0'
bb_fake update-ca-certificates "PATH=$system_path exec /usr/sbin/update-ca-certificates >/dev/null"
ca rsa512 -newkey rsa:512 -sha256
ca rsa1024 -newkey rsa:1024 -sha256
ca rsa2048-sha1 -newkey rsa:2048 -sha1
ca rsa2048-md5 -newkey rsa:2048 -md5
ca secp224r1 -newkey ec -pkeyopt ec_paramgen_curve:secp224r1 -sha256
ca rsa2048 -newkey rsa:2048 -sha256
ca p256 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -sha256
ca p384 -newkey ec -pkeyopt ec_paramgen_curve:P-384 -sha384
ca ed25519 -newkey ed25519
ca ed448 -newkey ed448
for name in rsa512 rsa2048-md5 secp224r1 ed448; do
  [[ -s $BB_DIR/$name.pem ]] || bb_fail "openssl made no $name CA"
done
trust_line() { bb_stderr | grep '^INFO trust\|^ERRO trust'; }
cycle_with() {
  ps_start --listen 127.0.0.105:0 --file "/v2/ca/web-root.crt=$BB_DIR/$1.pem"
  ps_machine
  ps_cert client 4800
  ps_cert host 4800 --dns host.mesh.example
  agentd_until '^INFO trust\|^ERRO trust'
  ps_stop
}

# A strong root first, then each weak one after it.
cycle_with ed25519
assert_contains "$(trust_line)" 'web_ca_changed=true web_ca="anchor installed/rotated"' "ed25519: installed"
assert_eq "$(in_bundle ed25519.pem)" "in" "ed25519: in the system bundle"
declare -A why=(
  [rsa512]="an RSA key of 512 bits, below the 2048 a trust anchor needs"
  [rsa1024]="an RSA key of 1024 bits, below the 2048 a trust anchor needs"
  [rsa2048-sha1]="signed with SHA-1, weaker than the SHA-256 a trust anchor needs"
  [rsa2048-md5]="signed with MD5, weaker than the SHA-256 a trust anchor needs"
  [secp224r1]="an elliptic-curve key of 224 bits (secp224r1), below the 256 a trust anchor needs"
)
for weak in rsa512 rsa1024 rsa2048-sha1 rsa2048-md5 secp224r1; do
  : >"$BB_DIR/calls"
  cycle_with "$weak"
  assert_eq "$(trust_line)" "ERRO trust reconcile failed err=\"web-ca: certs: anchor refused: ${why[$weak]}\"
INFO trust web_ca_changed=false web_ca=\"error: certs: anchor refused: ${why[$weak]}\" dns_healthy=false dns_changed=false dns=\"\"" \
    "$weak: refused, naming what is weak"
  assert_eq "$(bb_calls update-ca-certificates)" "" "$weak: no refresh"
  assert_eq "$(in_bundle "$weak.pem")" "out" "$weak: never in the system bundle"
  assert_eq "$(bb_exec cat "$anchor" 2>&1)" "$(cat "$BB_DIR/ed25519.pem")" "$weak: the installed anchor stays"
  assert_eq "$(in_bundle ed25519.pem)" "in" "$weak: the installed root is still in the bundle"
done
# Each strong one replaces the one before it.
previous=ed25519
for strong in rsa2048 p256 p384 ed448; do
  cycle_with "$strong"
  assert_contains "$(trust_line)" 'web_ca_changed=true web_ca="anchor installed/rotated"' "$strong: installed"
  assert_eq "$(bb_exec cat "$anchor" 2>&1)" "$(cat "$BB_DIR/$strong.pem")" "$strong: the anchor"
  assert_eq "$(in_bundle "$strong.pem") $(in_bundle "$previous.pem")" "in out" "$strong: in the bundle, in place of $previous"
  previous=$strong
done

# An owed refresh and no tool on the daemon's search path: the stage fails
# saying so, and it stays owed; with the tool the next cycle runs it.
owed=/var/lib/fenlo/trust-refresh.owed
no_tool="certs: no trust store refresh tool found on the search path (looked for update-ca-trust, update-ca-certificates)"
mv "$BB_DIR/fakebin/update-ca-certificates" "$BB_DIR/update-ca-certificates"
bb_sh "echo owed >$owed"
cycle_with ed448
assert_eq "$(trust_line)" "ERRO trust reconcile failed err=\"web-ca: owed trust store refresh: $no_tool\"
INFO trust web_ca_changed=false web_ca=\"error: owed trust store refresh: $no_tool\" dns_healthy=false dns_changed=false dns=\"\"" \
  "daemon without a tool: the owed refresh fails, saying why"
assert_eq "$(bb_exec test -f "$owed" && echo owed)" "owed" "daemon without a tool: still owed"
mv "$BB_DIR/update-ca-certificates" "$BB_DIR/fakebin/update-ca-certificates"
cycle_with ed448
assert_contains "$(trust_line)" 'web_ca="in sync; owed trust store refresh done"' "daemon with the tool: the owed refresh done"
assert_eq "$(bb_exec test -f "$owed" && echo owed)" "" "daemon with the tool: nothing owed"

# --- join without a refresh tool ---------------------------------------------------
bb_init
bb_fake_systemd systemd-resolved.service
bb_fake apt-get 'exit 0'
ds_start 127.0.0.108 T
bb_sh 'rm -rf /etc/fenlo && echo 0123456789abcdef0123456789abcdef >/etc/machine-id'
bb_run env PATH="$BB_DIR/fakebin:$BB_PROGRAMS" fenlo join --token T --role server
assert_eq "$(bb_status)" "1" "join without a tool: exit 1"
assert_eq "$(bb_stderr | tail -n 1)" "trust anchor: $no_tool" "join without a tool: the error says why"
assert_eq "$(bb_exec test -f "$owed" && echo owed)" "owed" "join without a tool: the refresh stays owed"
bb_fake update-ca-certificates "PATH=$system_path exec /usr/sbin/update-ca-certificates >/dev/null"
bb_run env PATH="$BB_DIR/fakebin:$BB_PROGRAMS" fenlo join --token T --role server
assert_eq "$(bb_status)" "0" "join with the tool: exit 0"
assert_eq "$(bb_exec test -f "$owed" && echo owed)" "" "join with the tool: nothing owed"
assert_eq "$(in_bundle devserver/ca.crt)" "in" "join with the tool: the fleet CA in the bundle"
ds_stop

# --- leave under cron's search path ------------------------------------------------
bb_init
"$FENLO_BUILD_DIR/tests/testcert" --cn "Fenlo Root CA" --ca --hours 87600 --cert "$BB_DIR/root.pem"
"$FENLO_BUILD_DIR/tests/testcert" --cn "Fenlo Web Root CA" --ca --hours 87600 --cert "$BB_DIR/web.pem"
# cron's /usr/bin would find the machine's own systemctl: a stand-in
# shadows it inside the sandbox.
bb_sh 'printf "#!/bin/sh\nexit 0\n" >/usr/bin/systemctl && chmod 755 /usr/bin/systemctl'
for name in root web; do
  bb_run env PATH="$system_path" "$FENLO_BUILD_DIR/tests/trustanchor" install "fenlo-$name-ca.crt" "$BB_DIR/$name.pem"
  assert_eq "$(bb_status)" "0" "$name CA installed as an anchor"
done
assert_eq "$(in_bundle root.pem) $(in_bundle web.pem)" "in in" "both CAs in the system bundle"
fenlo=$FENLO_BUILD_DIR/cmd/fenlo/fenlo
# A trust store hook that records what it is told, as Java's keystore is.
bb_sh 'mkdir -p /etc/ca-certificates/update.d && printf "#!/bin/sh\ncat >>/root/hook.log\n" \
  >/etc/ca-certificates/update.d/zz-record && chmod 755 /etc/ca-certificates/update.d/zz-record && : >/root/hook.log'
told() { grep -c -- "^-/etc/ssl/certs/fenlo-$1-ca.pem$" "$(bb_upper /root)/hook.log"; }

bb_run env PATH=/usr/bin:/bin "$fenlo" leave --yes
assert_eq "$(bb_status)" "1" "cron's path: leave fails"
assert_eq "$(bb_stdout | grep 'Trust store')" \
  "  ✗ Trust store    refresh failed: certs: no trust store refresh tool found on the search path (looked for update-ca-trust, update-ca-certificates)" \
  "cron's path: the trust store step is not done, and says why"
assert_eq "$(bb_exec ls /usr/local/share/ca-certificates | grep fenlo)" "" "cron's path: the anchors are removed"
assert_eq "$(bb_exec test -f "$owed" && echo owed)" "owed" "cron's path: the refresh stays owed"
assert_eq "$(in_bundle root.pem) $(in_bundle web.pem)" "in in" "cron's path: both CAs still in the bundle"
assert_eq "$(told root) $(told web)" "0 0" "cron's path: the hooks are not told before a refresh"

bb_run env PATH="$system_path" "$fenlo" leave --yes
assert_eq "$(bb_status)" "0" "with the tool: leave exits 0"
assert_eq "$(bb_stdout | grep 'Trust store')" "  ✓ Trust store    refreshed; its hooks told of the removal" \
  "with the tool: refreshed, and the hooks told what the first run removed"
assert_eq "$(told root) $(told web)" "1 1" "with the tool: the hook heard of each anchor once"
assert_eq "$(bb_exec test -f "$owed" && echo owed)" "" "with the tool: nothing owed"
assert_eq "$(in_bundle root.pem) $(in_bundle web.pem)" "out out" "with the tool: both CAs gone from the bundle"

bb_done
