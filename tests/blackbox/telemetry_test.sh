#!/bin/bash
# fenlo-agentd's telemetry stage in the sandbox: a Debian machine of the
# test's making, recording stand-ins for systemctl and the package tools
# (apt-get "installs" a stub collector program), and the development server
# playing the vendor's apt host for its signing key (a real one, from gpg).
source "$(dirname "$0")/harness.sh"
source "$(dirname "$0")/provserver.sh"
source "$(dirname "$0")/agentd.sh"
source "$(dirname "$0")/devserver.sh"
# The trust stage has its own case: each start here switches it off.

bb_init
ps_start
ps_machine "telemetry:" "  level: system" "  prometheus_remote_write: https://prom.fenlo.test/api/v1/write" \
  "  loki_push: https://loki.fenlo.test/loki/api/v1/push"
ps_cert client 4800
ps_cert host 4800 --dns host.mesh.example
bb_sh 'rm -f /etc/os-release && printf "PRETTY_NAME=\"Debian GNU/Linux 12\"\nID=debian\n" >/etc/os-release &&
  rm -f /usr/bin/alloy &&
  printf "{\"host\": \"lab-01\", \"role\": \"server\", \"tenant\": \"acme\", \"owner\": \"ops@acme.test\"}\n" >/var/lib/fenlo/identity.json'
bb_fake_systemd
bb_fake pacman 'exit 0'
bb_fake dnf 'exit 0'
bb_fake apt-get '[[ $1 == install ]] && printf "#!/bin/sh\nexit 0\n" >/usr/bin/alloy && /bin/chmod 755 /usr/bin/alloy; exit 0'
# The package database knows the collector once apt-get has installed it.
bb_fake dpkg-query 'if [[ -e /usr/bin/alloy ]]; then printf "ii "; else exit 1; fi'
ds_registry_key
ds_start 127.0.1.86 unused-token --name apt.grafana.com --file "/gpg.key=$DS_DIR/registry.key"
bb_sh "echo '127.0.1.86 apt.grafana.com' >>/etc/hosts"

agentd_until '^INFO telemetry\|^ERRO telemetry' FENLO_TRUST_ENABLED=false
assert_eq "$(bb_status)" "0" "first start: exit 0"
assert_eq "$(bb_stderr | grep telemetry)" \
  'INFO telemetry tier=system config=/etc/alloy/config.alloy changed=true reloaded=true reason="config updated"' \
  "first start: the telemetry record"
assert_eq "$(bb_calls)" "dpkg-query -W -f=\${db:Status-Abbrev} alloy
apt-get update
apt-get install -y alloy
systemctl disable --now alloy.service
systemctl is-enabled alloy.service
systemctl mask alloy.service
systemctl daemon-reload
systemctl is-enabled --quiet fenlo-alloy
systemctl enable fenlo-alloy
systemctl reload-or-restart fenlo-alloy" "first start: every command in order"
etc=$(bb_upper /etc)
assert_eq "$(cat "$etc/apt/sources.list.d/grafana.list")" \
  "deb [signed-by=/etc/apt/keyrings/grafana.asc] https://apt.grafana.com stable main" "first start: vendor source"
assert_eq "$(cat "$etc/apt/keyrings/grafana.asc")" "$(cat "$DS_DIR/registry.key")" "first start: the vendor key, downloaded in-process"
config=$(cat "$etc/alloy/config.alloy")
assert_eq "$(head -n 1 <<<"$config")" \
  "// MANAGED BY fenlo-agent — do not edit by hand. Source: internal/telemetry/render" "config: header"
assert_contains "$config" '    host   = "lab-01",
    owner  = "ops@acme.test",
    role   = "server",
    tenant = "acme",
    telemetry_level = "system",' "config: the identity file's labels"
assert_contains "$config" 'url = "https://loki.fenlo.test/loki/api/v1/push"' "config: the loki endpoint"
assert_mode "$etc/alloy/config.alloy" 644 "config: mode"
assert_contains "$(cat "$etc/systemd/system/fenlo-alloy.service")" \
  "ExecStart=/usr/bin/alloy run --storage.path=/var/lib/fenlo/alloy --server.http.listen-addr=127.0.0.1:12345 /etc/alloy/config.alloy" \
  "unit: ExecStart"
bb_run systemd-analyze verify /etc/systemd/system/fenlo-alloy.service
assert_eq "$(bb_status) $(bb_stderr)" "0 " "unit: systemd-analyze verify accepts it"

: >"$BB_DIR/calls"
agentd_until '^INFO telemetry\|^ERRO telemetry' FENLO_TRUST_ENABLED=false
assert_eq "$(bb_stderr | grep telemetry)" \
  'INFO telemetry tier=system config=/etc/alloy/config.alloy changed=false reloaded=false reason="in sync"' \
  "second start: in sync"
assert_eq "$(bb_calls)" "dpkg-query -W -f=\${db:Status-Abbrev} alloy
systemctl is-enabled --quiet fenlo-alloy" "second start: the package database asked, then whether the unit is enabled"

# A kill between writing the configuration and its reload: the reload is
# owed on disk, so the next start runs it first. The stand-in kills the
# supervisor before the worker, so no word of the failed cycle is handed on.
bb_sh "sed -i 's/level: system/level: full/' /etc/fenlo/fenlo.yaml"
# (Builtins only: the daemon's PATH holds the stand-ins and this build.)
bb_fake systemctl "[[ \$1 == reload-or-restart ]] || exit 0
  : >'$BB_DIR/killed'; kill -KILL \$(<'$BB_DIR/agentd.pid') \$PPID"
: >"$BB_DIR/calls"
agentd_start FENLO_TRUST_ENABLED=false
if wait_for 20 "the kill before the reload" test -e "$BB_DIR/killed"; then wait "$AGENTD_JOB"; else agentd_stop; fi
assert_contains "$(cat "$etc/alloy/config.alloy")" 'telemetry_level = "full"' "killed: the new configuration is on disk"
[[ -f "$(bb_upper /var)/lib/fenlo/collector-reload.owed" ]] && bb_pass "killed: the reload is owed on disk" ||
  bb_fail "killed: the reload is owed on disk"
bb_fake_systemd
: >"$BB_DIR/calls"
agentd_until '^INFO telemetry\|^ERRO telemetry' FENLO_TRUST_ENABLED=false
assert_eq "$(bb_stderr | grep telemetry)" \
  'INFO telemetry tier=full config=/etc/alloy/config.alloy changed=true reloaded=true reason="config updated"' \
  "after the kill: the owed reload is done"
assert_eq "$(bb_calls)" "systemctl daemon-reload
systemctl reload-or-restart fenlo-alloy
dpkg-query -W -f=\${db:Status-Abbrev} alloy
systemctl is-enabled --quiet fenlo-alloy" "after the kill: the reload comes first"
[[ ! -e "$(bb_upper /var)/lib/fenlo/collector-reload.owed" ]] && bb_pass "after the kill: nothing owed" ||
  bb_fail "after the kill: nothing owed"
bb_sh "sed -i 's/level: full/level: system/' /etc/fenlo/fenlo.yaml"
agentd_until '^INFO telemetry\|^ERRO telemetry' FENLO_TRUST_ENABLED=false

# Level metrics without a remote-write endpoint: one warning, no stage.
bb_sh "sed -i '/prometheus_remote_write/d; s/level: system/level: metrics/' /etc/fenlo/fenlo.yaml"
: >"$BB_DIR/calls"
agentd_until '^INFO cert status kind=tls-client' FENLO_TRUST_ENABLED=false
assert_eq "$(bb_stderr | head -n 1)" "WARN telemetry: level needs prometheus_remote_write — skipping level=metrics" \
  "no endpoint: the warning first"
assert_eq "$(bb_stderr | grep -c telemetry)" "1" "no endpoint: only the warning, no telemetry record"
assert_eq "$(bb_calls)" "" "no endpoint: nothing run"

# A NUL in a label value (here the server-supplied owner) would make a
# config.alloy the collector refuses: the render fails naming the value,
# the file stays as it was and nothing is reloaded.
bb_sh "sed -i 's|^  level: metrics|  level: system\\n  prometheus_remote_write: https://prom.fenlo.test/api/v1/write|' /etc/fenlo/fenlo.yaml &&
  printf '{\"host\": \"lab-01\", \"role\": \"server\", \"tenant\": \"acme\", \"owner\": \"ops\\\\u0000x\"}\\n' >/var/lib/fenlo/identity.json"
before=$(sha256sum <"$etc/alloy/config.alloy")
: >"$BB_DIR/calls"
agentd_until '^INFO telemetry\|^ERRO telemetry' FENLO_TRUST_ENABLED=false
assert_eq "$(bb_stderr | grep telemetry)" \
  'ERRO telemetry reconcile failed err="telemetry: telemetry: value for \"owner\" contains illegal characters"' \
  "NUL in the owner: the render refuses it, naming the value"
assert_eq "$(sha256sum <"$etc/alloy/config.alloy")" "$before" "NUL in the owner: config.alloy unchanged"
assert_eq "$(bb_calls)" "" "NUL in the owner: nothing installed, written or reloaded"
ps_stop

bb_done
