#!/bin/bash
# Crash injection (crash.sh) on leaving: a first `fenlo join` killed at
# every kill point, then `fenlo leave`; and `fenlo leave` killed at every
# kill point after an enrolment and `fenlo setup-repo`, then run again.
# The ledger's record is among the files killed at.
source "$(dirname "$0")/harness.sh"
source "$(dirname "$0")/devserver.sh"
source "$(dirname "$0")/crash.sh"

# --- fenlo join from nothing, then fenlo leave -------------------------------
# --- fenlo leave after an enrolment and the repository ------------------------
# Both on a machine with files of its user's own beside the fleet's. After a
# kill of join, leave must take away everything the killed run put in place
# (the record is written before each change); after a kill of leave, no
# unit's file is gone while the unit is still enabled, the configuration is
# gone only once nothing else of the fleet is, and the next leave finishes.
# Either way nothing of the fleet is left and nothing of the user's is lost.
# A machine's state is the overlays' upper directories and the stand-in
# service manager's, saved and put back whole between runs.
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
bb_init
for tool in update-ca-certificates apt-get; do bb_fake "$tool" 'exit 0'; done
bb_fake pacman 'exit 1'
bb_fake_systemd systemd-resolved.service
echo nebula-fenlo.service >"$BB_DIR/systemd/loaded"
ds_registry_key
ds_start 127.0.1.102 T "${DS_REGISTRY_FILES[@]}"
# The trust store's hooks are a stand-in: the machine's own (Java's) would
# add kill points of its own files to every run.
bb_sh 'rm -rf /etc/fenlo /var/lib/fenlo /etc/nebula /etc/ca-certificates/update.d &&
  echo 0123456789abcdef0123456789abcdef >/etc/machine-id &&
  mkdir -p /etc/nebula && echo mine >/etc/nebula/extra.yml && rm -f /etc/resolv.conf &&
  echo "nameserver 192.0.2.53" >/etc/resolv.conf'
save_machine clean
find_kill_points fenlo join --token T --role laptop
for point in "${POINTS[@]}"; do
  read -r syscall n <<<"$point"
  load_machine clean
  killed_at "$syscall" "$n" fenlo join --token T --role laptop
  bb_run fenlo leave --yes
  [[ $(bb_status) == 0 ]] || violation "join then leave, $syscall #$n: leave failed: $(bb_stdout | grep '✗' | head -n 3)"
  check_left_clean "join then leave, $syscall #$n"
done
join_leave_points=$KILL_POINTS

load_machine clean
bb_run fenlo join --token T --role laptop
[[ $(bb_status) == 0 ]] || violation "leave: the enrolment failed: $(bb_stderr)"
rm "$BB_DIR/fakebin/pacman"  # an apt machine from here on
bb_run fenlo setup-repo
[[ $(bb_status) == 0 ]] || violation "leave: setup-repo failed: $(bb_stdout)"
# What the resolver unit's start does to resolv.conf.
bb_sh 'ln -sf /run/systemd/resolve/stub-resolv.conf /etc/resolv.conf'
save_machine enrolled
find_kill_points fenlo leave --yes
for point in "${POINTS[@]}"; do
  read -r syscall n <<<"$point"
  load_machine enrolled
  : >"$BB_DIR/calls"
  killed_at "$syscall" "$n" fenlo leave --yes
  still=$(left)
  if ! grep -q /fenlo-resolved.service <<<"$still" && bb_systemd enabled | grep -qx fenlo-resolved.service; then
    violation "leave, $syscall #$n: the resolver unit's file went while the unit is enabled"
  fi
  if ! grep -q /etc/fenlo/fenlo.yaml <<<"$still" && [[ $still != "" ]]; then
    violation "leave, $syscall #$n: the configuration went while fleet files remain"
  fi
  bb_run fenlo leave --yes
  [[ $(bb_status) == 0 ]] || violation "leave, $syscall #$n: the next run failed: $(bb_stdout | grep '✗' | head -n 3)"
  check_left_clean "leave, $syscall #$n"
  bb_calls update-ca-certificates | grep -q . || violation "leave, $syscall #$n: the trust store was never refreshed"
done
ds_stop
leave_points=$((KILL_POINTS - join_leave_points))

echo "kill points: join then leave $join_leave_points, leave $leave_points; violations: $VIOLATIONS"
if ((VIOLATIONS == 0 && KILL_POINTS > 0)); then bb_pass "no violation at $KILL_POINTS kill points"; else bb_fail "$VIOLATIONS violations"; fi
bb_done
