# Crash injection on leaving, shared by crash_join_leave_test.sh and
# crash_leave_test.sh: a machine with files of its user's own beside the
# fleet's, and the checks that nothing of the fleet is left and nothing of
# the user's is lost. A machine's state is the overlays' upper directories
# and the stand-in service manager's, saved and put back whole between
# runs. crash_leave_setup ADDRESS leaves the clean machine saved as "clean" and
# the development server running on ADDRESS. Source after harness.sh, devserver.sh and
# crash.sh.
fleet_paths="/usr/local/share/ca-certificates/fenlo-root-ca.crt /usr/local/share/ca-certificates/fenlo-web-root-ca.crt
  /etc/systemd/system/fenlo-resolved.service /etc/apt/sources.list.d/fenloarch.list /etc/apt/keyrings/fenloarch.asc
  /etc/nebula/ca.crt /etc/nebula/host.crt /etc/nebula/host.key /etc/nebula/config.yml
  /var/ossec/etc/client.keys /var/ossec/etc/ossec.conf
  /etc/fenlo/tls/host.key /etc/fenlo/tls/host.crt /etc/fenlo/tls/client.key /etc/fenlo/tls/client.crt
  /var/lib/fenlo/identity.json /var/lib/fenlo/owned.json /var/lib/fenlo/fenlo-root-ca.pem
  /var/lib/fenlo/fenlo-web-root-ca.pem /etc/fenlo/fenlo.yaml"
fleet_paths=$(echo $fleet_paths)  # one line, for the sandbox's command lines
left() { bb_sh "for f in $fleet_paths; do [ -e \$f ] && echo \$f; done; true"; }
save_machine() { rm -rf "$BB_DIR/saved.$1" && mkdir "$BB_DIR/saved.$1" && cp -a "$BB_DIR/upper" "$BB_DIR/systemd" "$BB_DIR/saved.$1/"; }
load_machine() {
  rm -rf "$BB_DIR/upper" "$BB_DIR/systemd" && cp -a "$BB_DIR/saved.$1/upper" "$BB_DIR/saved.$1/systemd" "$BB_DIR/"
}
# After the last leave: nothing of the fleet, the user's files as they were,
# no unit the agent enabled or started.
check_left_clean() {
  local seen
  # One sandbox entry for every file looked at: each entry costs a namespace and five mounts.
  seen=$(bb_sh "for f in $fleet_paths; do [ -e \$f ] && echo \$f; done; cat /etc/resolv.conf /etc/nebula/extra.yml")
  [[ $seen == "nameserver 192.0.2.53"$'\n'"mine" ]] ||
    violation "$1: the fleet's files left or the user's changed: $(tr '\n' ' ' <<<"$seen")"
  [[ $(bb_systemd enabled) == "" && $(bb_systemd active) == systemd-resolved.service ]] ||
    violation "$1: units left enabled ($(bb_systemd enabled | tr '\n' ' ')) or running ($(bb_systemd active | tr '\n' ' '))"
}
crash_leave_setup() {
  bb_init
  for tool in update-ca-certificates apt-get; do bb_fake "$tool" 'exit 0'; done
  bb_fake pacman 'exit 1'
  bb_fake_systemd systemd-resolved.service
  echo nebula-fenlo.service >"$BB_DIR/systemd/loaded"
  ds_registry_key
  ds_start "$1" T "${DS_REGISTRY_FILES[@]}"
  # The trust store's hooks are a stand-in: the machine's own (Java's) would
  # add kill points of its own files to every run.
  bb_sh 'rm -rf /etc/fenlo /var/lib/fenlo /etc/nebula /etc/ca-certificates/update.d &&
    echo 0123456789abcdef0123456789abcdef >/etc/machine-id &&
    mkdir -p /etc/nebula && echo mine >/etc/nebula/extra.yml && rm -f /etc/resolv.conf &&
    echo "nameserver 192.0.2.53" >/etc/resolv.conf'
  save_machine clean
}
