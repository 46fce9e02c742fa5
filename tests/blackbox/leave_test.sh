#!/bin/bash
# fenlo leave undoes exactly what the agent recorded, and nothing else:
#   - a machine that never enrolled keeps every file, its own Nebula and
#     collector files included;
#   - after a real enrolment and one daemon cycle (run with umask 077): the
#     mesh and every unit the agent enabled, started or masked are as before,
#     the files it replaced (the collector's configuration, resolv.conf) are
#     the originals again, Wazuh's registration goes, the anchors go from the
#     folder they were put in though another appeared since, the real
#     update-ca-certificates leaves no dangling link and its hooks are told,
#     and a configuration that no longer validates does not stop it; a
#     second run changes nothing;
#   - a Nebula the agent does not manage stays, at every run;
#   - on pacman, the section goes from the file a link leads to, every other
#     byte kept, and the key the agent added leaves pacman's keyring.
source "$(dirname "$0")/harness.sh"
source "$(dirname "$0")/devserver.sh"
source "$(dirname "$0")/agentd.sh"

# Every path under the overlays' upper directories, with its content's hash.
snapshot() { (cd "$BB_DIR/upper" && find . -printf '%p %m %l\n' | sort && find . -type f -exec sha256sum {} + | sort); }
present() { bb_sh "for f in $*; do [ -e \"\$f\" ] && echo \"\$f\"; done; true"; }

# --- a machine that never enrolled ----------------------------------------------
bb_init
bb_fake_systemd
bb_sh 'rm -rf /etc/fenlo /var/lib/fenlo && mkdir -p /etc/nebula /etc/alloy &&
  for f in ca.crt host.crt host.key config.yml; do echo mine >/etc/nebula/$f; done &&
  echo "// my collector" >/etc/alloy/config.alloy'
before=$(snapshot)
for run in first second; do
  bb_run fenlo leave --yes
  assert_eq "$(bb_status)" "0" "never enrolled, $run run: exit 0"
  assert_contains "$(bb_stdout)" "✓ nothing to do: nothing of the fleet was left on this machine" \
    "never enrolled, $run run: nothing to do"
done
assert_eq "$(snapshot)" "$before" "never enrolled: the user's Nebula and collector files are untouched"

# --- enrolment and a cycle, then leave ---------------------------------------------
bb_init
bb_fake_systemd systemd-resolved.service
echo nebula-fenlo.service >"$BB_DIR/systemd/loaded"
# dpkg knows the collector once apt-get has put it there; its package ships
# a configuration and a unit of its own, as the real one does.
bb_fake dpkg-query '[[ $* == *alloy && -x /usr/bin/alloy ]] || exit 1; printf "ii "'
bb_fake apt-get '[[ $1 == install && $3 == alloy ]] || exit 0
printf "#!/bin/sh\nexit 0\n" >/usr/bin/alloy && /bin/chmod 755 /usr/bin/alloy
echo "// the package default" >/etc/alloy/config.alloy'
ds_registry_key
ds_start 127.0.1.89 T "${DS_REGISTRY_FILES[@]}" --name apt.grafana.com --file "/gpg.key=$DS_DIR/registry.key"
bb_sh "echo '127.0.1.89 apt.grafana.com' >>/etc/hosts"
# The administrator's own resolv.conf, and a hook of the trust store that
# records what it is told, as Java's keystore hook reads it.
bb_sh 'rm -rf /etc/fenlo /etc/alloy /usr/bin/alloy /var/ossec && mkdir -p /etc/alloy &&
  echo 0123456789abcdef0123456789abcdef >/etc/machine-id &&
  printf "PRETTY_NAME=\"Debian GNU/Linux 12\"\nID=debian\n" >/etc/os-release.fenlo && rm -f /etc/os-release &&
  mv /etc/os-release.fenlo /etc/os-release &&
  rm -f /etc/resolv.conf && echo "nameserver 192.0.2.53" >/etc/resolv.conf &&
  mkdir -p /etc/ca-certificates/update.d &&
  printf "#!/bin/sh\ncat >>$BB_DIR/hook.log\n" >/etc/ca-certificates/update.d/zz-record &&
  chmod 755 /etc/ca-certificates/update.d/zz-record'
resolv_before=$(bb_sh 'cat /etc/resolv.conf')

bb_run bash -c 'umask 077 && exec fenlo join --token T --role server'
assert_eq "$(bb_status)" "0" "join exits 0"
bb_sh 'printf "telemetry:\n  enabled: true\n  level: metrics\n  prometheus_remote_write: https://prom.fenlo.test/api/v1/write\n" >>/etc/fenlo/fenlo.yaml'
agentd_until '^INFO telemetry\|^ERRO telemetry' FENLO_TRUST_ENABLED=false /bin/sh -c 'umask 077 && exec "$@"' sh
assert_contains "$(bb_stderr)" 'reason="config updated"' "the cycle configured the collector"
etc=$(bb_upper /etc)
assert_mode "$etc/systemd/system/fenlo-resolved.service" 644 "umask 077: the resolver unit is 0644"
assert_mode "$(bb_upper /usr/local)/share/ca-certificates/fenlo-root-ca.crt" 644 "umask 077: the fleet CA anchor is 0644"
assert_mode "$etc/alloy/config.alloy" 644 "umask 077: the collector's configuration is 0644"
assert_eq "$(bb_systemd enabled)" "fenlo-alloy
fenlo-resolved.service
nebula-fenlo.service
wazuh-agent" "before: the agent's units enabled"
assert_eq "$(bb_systemd masked)" "alloy.service" "before: the package's own collector unit masked"
# What the resolver unit's start does, and what appears after enrolment:
# another anchor folder, and a value the configuration no longer accepts.
bb_sh 'ln -sf /run/systemd/resolve/stub-resolv.conf /etc/resolv.conf &&
  mkdir -p /etc/ca-certificates/trust-source/anchors &&
  sed -i "s/^role: .*/role: x/" /etc/fenlo/fenlo.yaml'

bb_run fenlo leave --yes
assert_eq "$(bb_status)" "0" "leave exits 0"
assert_eq "$(bb_stderr)" "" "leave: nothing on stderr"
echo "--- fenlo leave"
bb_stdout
assert_contains "$(bb_stdout)" "✓ this machine has left the fleet" "leave: the outcome"
assert_contains "$(bb_stdout)" "○ Package        package alloy stays installed" "leave: the package stays, and it says so"
assert_eq "$(bb_systemd enabled)" "" "after: no unit the agent enabled is enabled"
assert_eq "$(bb_systemd active)" "systemd-resolved.service" "after: the mesh and the agent's units are stopped"
assert_eq "$(bb_systemd masked)" "" "after: alloy.service is unmasked"
assert_eq "$(bb_sh 'readlink /etc/resolv.conf; cat /etc/resolv.conf')" "$resolv_before" "after: resolv.conf is the administrator's again"
assert_eq "$(bb_sh 'cat /etc/alloy/config.alloy')" "// the package default" "after: the package's collector configuration is back"
fleet_files=(/usr/local/share/ca-certificates/fenlo-root-ca.crt /usr/local/share/ca-certificates/fenlo-web-root-ca.crt
  /etc/systemd/system/fenlo-resolved.service /etc/systemd/system/fenlo-alloy.service
  /etc/apt/sources.list.d/fenloarch.list /etc/apt/keyrings/fenloarch.asc
  /etc/nebula/ca.crt /etc/nebula/host.crt /etc/nebula/host.key /etc/nebula/config.yml
  /var/ossec/etc/client.keys /var/ossec/etc/ossec.conf
  /etc/fenlo/tls/host.key /etc/fenlo/tls/client.key /var/lib/fenlo/identity.json /var/lib/fenlo/owned.json
  /var/lib/fenlo/fenlo-root-ca.pem /etc/fenlo/fenlo.yaml)
assert_eq "$(present "${fleet_files[@]}")" "" "after: nothing of the fleet is left, the anchors gone from where they were put"
kept=(/usr/bin/alloy /etc/apt/sources.list.d/grafana.list /etc/apt/keyrings/grafana.asc)
assert_eq "$(present "${kept[@]}")" "$(printf '%s\n' "${kept[@]}")" "after: the collector's package and its source stay"
assert_eq "$(bb_sh 'find /etc/ssl/certs -xtype l')" "" "after: no dangling link in /etc/ssl/certs"
assert_contains "$(cat "$BB_DIR/hook.log")" "-/etc/ssl/certs/fenlo-root-ca.pem" "the trust store's hook was told the fleet CA went"
assert_contains "$(cat "$BB_DIR/hook.log")" "-/etc/ssl/certs/fenlo-web-root-ca.pem" "the trust store's hook was told the web root CA went"

before=$(snapshot)
: >"$BB_DIR/calls"
bb_run fenlo leave --yes
assert_eq "$(bb_status)" "0" "second run exits 0"
assert_contains "$(bb_stdout)" "✓ nothing to do: nothing of the fleet was left on this machine" "second run says so"
assert_eq "$(bb_calls)" "systemctl is-active --quiet fenlo-agentd.service" "second run: only the daemon's state asked"
assert_eq "$(snapshot)" "$before" "second run: nothing changed on disk"
ds_stop

# --- a Nebula the agent does not manage -------------------------------------------
bb_init
bb_fake_systemd
bb_fake update-ca-certificates 'exit 0'
bb_fake apt-get 'exit 0'
ds_start 127.0.1.100 T
bb_sh 'rm -rf /etc/fenlo && echo 0123456789abcdef0123456789abcdef >/etc/machine-id && mkdir -p /etc/fenlo /etc/nebula &&
  printf "provision_url: https://provision.fenlo.dev\nrole: server\nmanage_nebula: false\n" >/etc/fenlo/fenlo.yaml &&
  for f in ca.crt host.crt host.key config.yml; do echo mine >/etc/nebula/$f; done'
bb_run fenlo join --token T --role server
assert_eq "$(bb_status)" "0" "unmanaged Nebula: join exits 0"
for run in first second; do
  bb_run fenlo leave --yes
  assert_eq "$(bb_status)" "0" "unmanaged Nebula, $run leave: exit 0"
  assert_eq "$(bb_sh 'cat /etc/nebula/ca.crt /etc/nebula/host.key')" "mine
mine" "unmanaged Nebula, $run leave: the bundle stays"
done
ds_stop

# --- pacman, its configuration a link ---------------------------------------------
bb_init
bb_fake_systemd
ds_registry_key
ds_start 127.0.1.101 T "${DS_REGISTRY_FILES[@]}"
bb_fake pacman 'exit 0'
# The keyring holds the key from its --add until a --delete.
bb_fake pacman-key 'case $1 in
  --list-keys) [[ -e $BB_DIR/key-added ]] ;;
  --add) touch "$BB_DIR/key-added" ;;
  --delete) rm -f "$BB_DIR/key-added" ;;
esac'
original='[options]
HoldPkg = pacman

# the mirrors of the administrator
[core]
Include = /etc/pacman.d/mirrorlist'
bb_sh "mkdir -p /etc/pacman.d && echo 'Server = https://mirror/' >/etc/pacman.d/mirrorlist && printf '%s' '$original' >/etc/pacman.d/real.conf && chmod 600 /etc/pacman.d/real.conf &&
  rm -f /etc/pacman.conf && ln -s pacman.d/real.conf /etc/pacman.conf && rm -rf /etc/fenlo"
bb_run fenlo setup-repo
assert_contains "$(bb_stdout)" "✓ repo + signing key configured" "pacman: configured"
bb_run fenlo leave --yes
assert_eq "$(bb_status)" "0" "pacman: leave exits 0"
assert_eq "$(readlink "$(bb_upper /etc)/pacman.conf")" "pacman.d/real.conf" "pacman: pacman.conf is still the link"
assert_eq "$(bb_sh 'cat /etc/pacman.d/real.conf')" "$original" "pacman: its target is byte for byte what it was"
assert_mode "$(bb_upper /etc)/pacman.d/real.conf" 600 "pacman: its target keeps its mode"
assert_eq "$(bb_calls pacman-key | tail -n 2)" "pacman-key --list-keys $DS_KEY_FPR
pacman-key --delete $DS_KEY_FPR" "pacman: the key the agent added leaves the keyring"
assert_eq "$(present /var/lib/fenlo/repo-keys)" "" "pacman: the key staging folder is gone"
ds_stop
bb_done
