#!/bin/bash
# fenlo join end to end in the sandbox, against the development provisioning
# server with a real Nebula bundle; then its refusals.
source "$(dirname "$0")/harness.sh"
source "$(dirname "$0")/devserver.sh"

# Recording fakes for every tool enrolment may start on a Debian machine;
# systemd-resolved runs.
fake_host_tools() {
  bb_fake update-ca-certificates 'exit 0'
  bb_fake_systemd systemd-resolved.service
  bb_fake apt-get 'exit 0'
  bb_fake pacman 'exit 1'
}
src=$(cd "$(dirname "$0")/../.." && pwd)

# --- enrolment of a machine without configuration --------------------------
bb_init
fake_host_tools
ds_start 127.0.1.80 T
bb_sh 'rm -rf /etc/fenlo && echo 0123456789abcdef0123456789abcdef >/etc/machine-id'
# The package's own Nebula unit, where systemctl finds it.
bb_sh "mkdir -p /etc/systemd/system && cp '$src/packaging/systemd/nebula-fenlo.service' /etc/systemd/system/"
echo nebula-fenlo.service >"$BB_DIR/systemd/loaded"
host=$(hostname)

bb_run fenlo join --token T --role cabinet
assert_eq "$(bb_status)" "0" "join exits 0"
assert_eq "$(bb_stdout)" "
fenlo join

  provision:  https://provision.fenlo.dev
  role:  cabinet
  config:  /etc/fenlo/fenlo.yaml

→ enrolling...
✓ enrolled successfully

welcome to the fleet, cabinet.mesh.fenlo.dev (´∀｀)♡" "opening block and welcome line"
assert_eq "$(bb_stderr)" "" "no warnings"

etc=$(bb_upper /etc)
var=$(bb_upper /var)
assert_eq "$(cat "$etc/fenlo/fenlo.yaml")" "provision_url: https://provision.fenlo.dev
role: cabinet
state_dir: /var/lib/fenlo
tls_dir: /etc/fenlo/tls
nebula_dir: /etc/nebula
nebula_iface: fenlo0
coredns_ip: 100.64.0.1
nebula_service: nebula-fenlo.service" "eight-line bootstrap file"

anchors=$(bb_upper /usr/local)/share/ca-certificates
assert_eq "$(cat "$anchors/fenlo-root-ca.crt")" "$(cat "$DS_DIR/ca.crt")" "root CA in the trust directory"
[[ -s $anchors/fenlo-web-root-ca.crt ]] && bb_pass "web root CA in the trust directory" || bb_fail "web root CA anchor"
assert_eq "$(cat "$var/lib/fenlo/fenlo-root-ca.pem")" "$(cat "$DS_DIR/ca.crt")" "root CA in the state directory"
assert_eq "$(cat "$var/lib/fenlo/fenlo-web-root-ca.pem")" "$(cat "$anchors/fenlo-web-root-ca.crt")" "web root CA in the state directory"
assert_contains "$(bb_calls update-ca-certificates)" "update-ca-certificates" "trust store refreshed"

for pair in host client; do
  assert_mode "$etc/fenlo/tls/$pair.key" 600 "$pair.key is 0600"
  assert_mode "$etc/fenlo/tls/$pair.crt" 644 "$pair.crt is 0644"
  assert_eq "$(openssl pkey -in "$etc/fenlo/tls/$pair.key" -pubout)" \
    "$(openssl x509 -in "$etc/fenlo/tls/$pair.crt" -noout -pubkey)" "$pair.key matches $pair.crt"
  assert_eq "$(openssl verify -CAfile "$DS_DIR/ca.crt" "$etc/fenlo/tls/$pair.crt" 2>&1)" \
    "$etc/fenlo/tls/$pair.crt: OK" "$pair.crt verifies against the server's CA"
done
assert_contains "$(openssl x509 -in "$etc/fenlo/tls/host.crt" -noout -subject -ext subjectAltName)" \
  "DNS:$host.mesh.fenlo.dev" "server certificate names the host in the mesh domain"
assert_contains "$(openssl x509 -in "$etc/fenlo/tls/client.crt" -noout -subject)" \
  "CN = 0123456789abcdef0123456789abcdef" "client certificate names the machine"

for f in ca.crt host.crt config.yml; do assert_mode "$etc/nebula/$f" 644 "nebula $f is 0644"; done
assert_mode "$etc/nebula/host.key" 600 "nebula host.key is 0600"
bb_run nebula -test -config /etc/nebula/config.yml
assert_eq "$(bb_status)" "0" "nebula -test accepts the bundle"

unit=$etc/systemd/system/fenlo-resolved.service
assert_contains "$(cat "$unit")" "ExecStart=/usr/bin/resolvectl dns fenlo0 100.64.0.1" "resolver unit written"
# Verified beside the package's Nebula unit, which it binds to. Where this
# machine has no systemd-resolved, /usr/bin/resolvectl is missing: that
# warning is expected and is the only one allowed.
bb_run systemd-analyze verify --man=no /etc/systemd/system/fenlo-resolved.service /etc/systemd/system/nebula-fenlo.service
verify_output=$(bb_stderr | grep -v 'resolvectl is not executable' || true)
assert_eq "$verify_output" "" "systemd-analyze verify accepts the resolver unit and the Nebula unit"

assert_eq "$(cat "$var/lib/fenlo/identity.json")" "{
  \"host\": \"$host\",
  \"role\": \"cabinet\",
  \"tenant\": \"\",
  \"owner\": \"owner@example.test\"
}" "identity.json layout"

keys=$var/ossec/etc/client.keys
[[ -s $keys ]] && bb_pass "client.keys written" || bb_fail "client.keys missing"
assert_eq "$(xmllint --noout "$var/ossec/etc/ossec.conf" 2>&1)" "" "ossec.conf is well-formed XML"
assert_contains "$(cat "$var/ossec/etc/ossec.conf")" "<label key=\"role\">cabinet</label>" "ossec.conf labels the role"
assert_eq "$(bb_calls apt-get)" "apt-get install -y wazuh-agent" "wazuh package installed with apt-get"
assert_eq "$(bb_calls systemctl)" "systemctl is-active --quiet systemd-resolved.service
systemctl daemon-reload
systemctl is-enabled --quiet fenlo-resolved.service
systemctl enable fenlo-resolved.service
systemctl show --property=LoadState --value nebula-fenlo.service
systemctl is-active --quiet nebula-fenlo.service
systemctl is-enabled --quiet nebula-fenlo.service
systemctl is-active --quiet nebula-fenlo.service
systemctl enable --now nebula-fenlo.service
systemctl is-enabled --quiet wazuh-agent
systemctl is-active --quiet wazuh-agent
systemctl enable --now wazuh-agent" "resolver unit after asking for systemd-resolved, enabled to come up with the mesh; the mesh and wazuh enabled and started"
assert_eq "$(bb_systemd enabled)" "fenlo-resolved.service
nebula-fenlo.service
wazuh-agent" "the resolver unit, the mesh and wazuh enabled"

ds_stop
assert_eq "$(cut -d' ' -f1,2 "$DS_DIR/requests")" "POST /v2/enrol
POST /v2/certs/tls-server
POST /v2/certs/tls-client
POST /v2/wazuh/register" "server saw the four calls in order"
assert_contains "$(sed -n 4p "$DS_DIR/requests")" "CN=0123456789abcdef0123456789abcdef" "registration presents the new client certificate"

# --- a machine without Nebula's unit or systemd-resolved -------------------
# join says what it could not do and still enrols; DNS is left as it was.
bb_init
fake_host_tools
ds_start 127.0.1.103 T
: >"$BB_DIR/systemd/active"
bb_sh 'rm -rf /etc/fenlo && rm -f /etc/resolv.conf && echo "nameserver 192.0.2.53" >/etc/resolv.conf'
bb_run fenlo join --token T --role server
assert_eq "$(bb_status)" "0" "no mesh unit: join exits 0"
assert_contains "$(bb_stdout)" "✓ enrolled successfully" "no mesh unit: enrolled"
assert_eq "$(bb_stderr)" "warn: resolver unit: systemd-resolved not active
warn: nebula service: nebula-fenlo.service not found; the mesh is not started" "no mesh unit: both said"
assert_eq "$(bb_calls systemctl)" "systemctl is-active --quiet systemd-resolved.service
systemctl show --property=LoadState --value nebula-fenlo.service
systemctl is-enabled --quiet wazuh-agent
systemctl is-active --quiet wazuh-agent
systemctl enable --now wazuh-agent" "no mesh unit: nothing enabled but wazuh"
assert_eq "$(ls "$(bb_upper /etc)/systemd/system" 2>/dev/null)" "" "no mesh unit: no resolver unit written"
assert_eq "$(cat "$(bb_upper /etc)/resolv.conf")" "nameserver 192.0.2.53" "no mesh unit: resolv.conf untouched"
[[ -s $(bb_upper /etc)/nebula/config.yml ]] && bb_pass "no mesh unit: bundle written" || bb_fail "no mesh unit: bundle missing"
ds_stop

# --- a 409 on registration, with a long token that must never be stored ----
bb_init
fake_host_tools
token=claim-9f8e7d6c5b4a
ds_start 127.0.1.81 "$token" --script /v2/wazuh/register=409
bb_run fenlo join --token "$token" --role laptop
assert_eq "$(bb_status)" "1" "conflict exits 1"
assert_contains "$(bb_stdout)" "✗ enrolment failed: wazuh register: provision: conflict: " "failure line"
assert_contains "$(bb_stderr | tail -1)" "wazuh register: provision: conflict: " "error text last on stderr"
[[ -s $(bb_upper /etc)/fenlo/tls/host.crt && -s $(bb_upper /etc)/fenlo/tls/client.crt ]] &&
  bb_pass "both certificates written before the conflict" || bb_fail "certificates missing after conflict"
leaks=$(grep -rl -- "$token" "$BB_DIR/upper" || true)
assert_eq "$leaks" "" "the claim token is written nowhere"
assert_not_contains "$(bb_stdout)$(bb_stderr)" "$token" "the claim token is printed nowhere"
ds_stop

# --- refusals: exit 1 and nothing written ---------------------------------
bb_init
check_refusal() {
  local what=$1 want=$2
  shift 2
  bb_run "$@"
  assert_eq "$(bb_status)" "1" "$what: exit 1"
  assert_eq "$(bb_stdout)" "" "$what: nothing on stdout"
  assert_contains "$(bb_stderr | tail -1)" "$want" "$what: message"
  assert_eq "$(find "$(bb_upper /etc)" "$(bb_upper /var)" -newer "$BB_DIR/calls" 2>/dev/null | grep -v '/etc$\|/var$' || true)" "" "$what: nothing written"
}
bb_sh 'rm -rf /etc/fenlo'
touch "$BB_DIR/calls"
check_refusal "no --token" "token" fenlo join --role laptop
check_refusal "empty --token" "--token is required" fenlo join --token "" --role laptop
check_refusal "role Laptop" 'unknown role "Laptop"; must be one of [server cabinet laptop]' \
  fenlo join --token T --role Laptop
check_refusal "no role" "no config at /etc/fenlo/fenlo.yaml — pass --role <laptop|server|cabinet> to bootstrap one" \
  fenlo join --token T
bb_sh 'mkdir -p /etc/fenlo && printf "provision_url: https://x.example\n" >/etc/fenlo/fenlo.yaml'
touch "$BB_DIR/calls"
check_refusal "file without role" "load config /etc/fenlo/fenlo.yaml: config: role is required" \
  fenlo join --token T --role laptop
bb_done
