#!/bin/bash
# fenlo leave after a real enrolment and one daemon cycle (repository and
# collector stages included): every file the fleet put on the machine goes,
# its units are disabled before their files go, the Wazuh agent and the
# packages stay; a second run changes nothing. Without --yes and without a
# terminal it refuses and changes nothing.
source "$(dirname "$0")/harness.sh"
source "$(dirname "$0")/devserver.sh"
source "$(dirname "$0")/agentd.sh"

# What enrolment and the daemon's cycle write on this Debian machine.
fleet_files=(
  /usr/local/share/ca-certificates/fenlo-root-ca.crt
  /usr/local/share/ca-certificates/fenlo-web-root-ca.crt
  /etc/systemd/system/fenlo-resolved.service
  /etc/systemd/system/fenlo-alloy.service
  /etc/alloy/config.alloy
  /etc/apt/sources.list.d/fenloarch.list
  /etc/apt/keyrings/fenloarch.asc
  /etc/nebula/ca.crt /etc/nebula/host.crt /etc/nebula/host.key /etc/nebula/config.yml
  /etc/fenlo/tls/host.key /etc/fenlo/tls/host.crt /etc/fenlo/tls/client.key /etc/fenlo/tls/client.crt
  /var/lib/fenlo/identity.json /var/lib/fenlo/last-cycle.json /var/lib/fenlo/fenlo-root-ca.pem /var/lib/fenlo/fenlo-web-root-ca.pem
  /etc/fenlo/fenlo.yaml
)
# What is not the fleet's to take.
kept_files=(/var/ossec/etc/client.keys /var/ossec/etc/ossec.conf /usr/bin/alloy
  /etc/apt/sources.list.d/grafana.list /etc/apt/keyrings/grafana.asc)

present() { bb_sh "for f in $*; do [ -e \"\$f\" ] && echo \"\$f\"; done; true" >"$BB_DIR/present"; cat "$BB_DIR/present"; }
# Every path under the overlays' upper directories, with its content's hash.
snapshot() { (cd "$BB_DIR/upper" && find . -printf '%p %m\n' | sort && find . -type f -exec sha256sum {} + | sort); }

bb_init
bb_fake update-ca-certificates 'exit 0'
# The daemon was run by hand and is stopped: the agent's unit is inactive;
# systemd-resolved runs, so the mesh's resolver unit is written.
bb_fake systemctl 'if [[ $1 == is-active ]]; then [[ $* == *systemd-resolved* ]] && exit 0; exit 3; fi; exit 0'
# dpkg knows the collector once apt-get has put it there.
bb_fake dpkg-query '[[ -x /usr/bin/alloy ]] || exit 1; printf "ii "'
bb_fake apt-get '[[ $1 == install && $3 == alloy ]] && printf "#!/bin/sh\nexit 0\n" >/usr/bin/alloy && /bin/chmod 755 /usr/bin/alloy; exit 0'
ds_registry_key
ds_start 127.0.1.89 T "${DS_REGISTRY_FILES[@]}" --name apt.grafana.com --file "/gpg.key=$DS_DIR/registry.key"
bb_sh "echo '127.0.1.89 apt.grafana.com' >>/etc/hosts"
bb_sh 'rm -rf /etc/fenlo /etc/alloy /usr/bin/alloy && echo 0123456789abcdef0123456789abcdef >/etc/machine-id &&
  printf "PRETTY_NAME=\"Debian GNU/Linux 12\"\nID=debian\n" >/etc/os-release.fenlo && rm -f /etc/os-release &&
  mv /etc/os-release.fenlo /etc/os-release'

bb_run fenlo join --token T --role server
assert_eq "$(bb_status)" "0" "join exits 0"
bb_sh 'printf "telemetry:\n  enabled: true\n  level: metrics\n  prometheus_remote_write: https://prom.fenlo.test/api/v1/write\n" >>/etc/fenlo/fenlo.yaml'
agentd_until '^INFO telemetry\|^ERRO telemetry' FENLO_TRUST_ENABLED=false
assert_contains "$(bb_stderr)" 'reason="source + signing key configured"' "the cycle configured the repository"
assert_contains "$(bb_stderr)" 'reason="config updated"' "the cycle configured the collector"
assert_eq "$(present "${fleet_files[@]}")" "$(printf '%s\n' "${fleet_files[@]}")" "before: every fleet file is there"

# No terminal and no --yes: refused, nothing changed.
before=$(snapshot)
: >"$BB_DIR/calls"
bb_run fenlo leave
assert_eq "$(bb_status)" "1" "no --yes: exit 1"
assert_eq "$(bb_stderr | tail -1)" "refusing to leave the fleet without --yes: standard input is not a terminal" \
  "no --yes: the reason"
assert_eq "$(snapshot)" "$before" "no --yes: nothing changed"
assert_eq "$(bb_calls)" "" "no --yes: nothing run"

bb_run fenlo leave --yes
assert_eq "$(bb_status)" "0" "leave exits 0"
assert_eq "$(bb_stderr)" "" "leave: nothing on stderr"
assert_eq "$(bb_calls)" "systemctl is-active --quiet fenlo-agentd.service
update-ca-certificates
systemctl disable --now fenlo-resolved.service
systemctl daemon-reload
systemctl disable --now fenlo-alloy
systemctl daemon-reload" "leave: the refresh after the anchors, each unit disabled before its file goes"
assert_eq "$(bb_stdout)" "
fenlo leave

  ○ Agent daemon   not running
  ✓ Trust anchors  removed fenlo-root-ca.crt, fenlo-web-root-ca.crt; trust store refreshed
  ✓ Resolver unit  disabled fenlo-resolved.service; removed fenlo-resolved.service
  ✓ Collector      disabled fenlo-alloy; removed fenlo-alloy.service, config.alloy
  ✓ Repository     removed fenloarch.list, fenloarch.asc
  ✓ Nebula bundle  removed ca.crt, host.crt, host.key, config.yml
  ✓ TLS pairs      removed host.key, host.crt, client.key, client.crt
  ✓ Identity       removed identity.json, last-cycle.json
  ✓ Configuration  removed fenlo-root-ca.pem, fenlo-web-root-ca.pem, fenlo.yaml

  Left in place: the Wazuh agent and the packages the agent installed (remove them with the
  package manager if they should go too).

✓ this machine has left the fleet" "leave: one line per step"
assert_eq "$(present "${fleet_files[@]}")" "" "after: no fleet file is left"
assert_eq "$(present "${kept_files[@]}")" "$(printf '%s\n' "${kept_files[@]}")" "after: Wazuh, the collector's package and its source stay"

# A second run finds nothing and changes nothing.
before=$(snapshot)
: >"$BB_DIR/calls"
bb_run fenlo leave --yes
assert_eq "$(bb_status)" "0" "second run exits 0"
assert_contains "$(bb_stdout)" "✓ nothing to do: nothing of the fleet was left on this machine" "second run says so"
assert_not_contains "$(bb_stdout)" "✓ Trust" "second run: no step changed anything"
assert_eq "$(bb_calls)" "systemctl is-active --quiet fenlo-agentd.service" "second run: only the daemon's state asked"
assert_eq "$(snapshot)" "$before" "second run: nothing changed on disk"
ds_stop
bb_done
