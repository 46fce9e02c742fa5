#!/bin/bash
# Crash injection (crash.sh): `fenlo rotate`, `fenlo config set`, `fenlo
# join` (a re-join), the daemon's cycle worker (its trust stage) and `fenlo
# setup-repo` (pacman and apt) are killed at every write, fsync, rename and
# unlink they make on the agent's own files, one kill point per run. After
# each kill every file must be whole (the old or the new version), every key
# 0600 and belonging to its certificate once the next run has finished an
# interrupted replacement, and the next run of the same command must
# succeed. Leaving is crash_leave_test.sh's.
source "$(dirname "$0")/harness.sh"
source "$(dirname "$0")/provserver.sh"
source "$(dirname "$0")/devserver.sh"
source "$(dirname "$0")/crash.sh"

# --- fenlo rotate ------------------------------------------------------------
bb_init
ps_start
ps_due_pairs
find_kill_points fenlo rotate
ps_restore_pairs
for point in "${POINTS[@]}"; do
  read -r syscall n <<<"$point"
  killed_at "$syscall" "$n" fenlo rotate
  check_pairs /etc/fenlo/tls any "rotate, $syscall #$n" host client
  bb_run fenlo rotate
  [[ $(bb_status) == 0 ]] || violation "rotate, $syscall #$n: the next run failed: $(bb_stderr | tail -n 1)"
  check_pairs /etc/fenlo/tls match "rotate, $syscall #$n, next run" host client
  ps_restore_pairs
done
ps_stop
rotate_points=$KILL_POINTS

# --- fenlo config set --------------------------------------------------------
bb_init
bb_sh 'mkdir -p /etc/fenlo && printf "# kept\nrole: laptop\nupdate:\n  channel: stable\n" >/etc/fenlo/fenlo.yaml'
old=$(cat "$(bb_upper /etc)/fenlo/fenlo.yaml")
set_args=(fenlo config set update.channel=beta trust.dns_probe=probe.fenlo.test)
bb_run "${set_args[@]}"
new=$(cat "$(bb_upper /etc)/fenlo/fenlo.yaml")
bb_sh "printf '%s\n' '$old' >/etc/fenlo/fenlo.yaml"
find_kill_points "${set_args[@]}"
for point in "${POINTS[@]}"; do
  read -r syscall n <<<"$point"
  bb_sh "printf '%s\n' '$old' >/etc/fenlo/fenlo.yaml"
  killed_at "$syscall" "$n" "${set_args[@]}"
  got=$(cat "$(bb_upper /etc)/fenlo/fenlo.yaml")
  [[ $got == "$old" || $got == "$new" ]] || violation "config set, $syscall #$n: fenlo.yaml is neither old nor new"
  bb_run "${set_args[@]}"
  [[ $(bb_status) == 0 && $(cat "$(bb_upper /etc)/fenlo/fenlo.yaml") == "$new" ]] ||
    violation "config set, $syscall #$n: the next run did not land"
done
set_points=$((KILL_POINTS - rotate_points))

# --- fenlo join (a re-join over a working enrolment) -------------------------
bb_init
for tool in update-ca-certificates systemctl apt-get; do bb_fake "$tool" 'exit 0'; done
bb_fake pacman 'exit 1'
ds_start 127.0.1.85 T
bb_sh 'rm -rf /etc/fenlo && echo 0123456789abcdef0123456789abcdef >/etc/machine-id'
bb_run fenlo join --token T --role laptop
[[ $(bb_status) == 0 ]] || violation "join: the first enrolment failed: $(bb_stderr)"
bb_sh 'cp -a /etc/fenlo /root/fenlo.orig'
find_kill_points fenlo join --token T --role laptop
for point in "${POINTS[@]}"; do
  read -r syscall n <<<"$point"
  bb_sh 'rm -rf /etc/fenlo && cp -a /root/fenlo.orig /etc/fenlo'
  killed_at "$syscall" "$n" fenlo join --token T --role laptop
  grep -q '^role: laptop$' "$(bb_upper /etc)/fenlo/fenlo.yaml" || violation "join, $syscall #$n: fenlo.yaml lost its role"
  check_pairs /etc/fenlo/tls any "join, $syscall #$n" host client
  bb_run fenlo join --token T --role laptop
  [[ $(bb_status) == 0 ]] || violation "join, $syscall #$n: the next run failed: $(bb_stderr | tail -n 1)"
  check_pairs /etc/fenlo/tls match "join, $syscall #$n, next run" host client
done
ds_stop
join_points=$((KILL_POINTS - rotate_points - set_points))

# --- fenlo-agentd's trust stage (one cycle's worker) -------------------------
# The server publishes a new web root over an anchor that the store has.
# The stand-in refresh tool notes the anchor it saw, so after the next cycle
# the store must have been refreshed with the anchor as it stands, and
# nothing may be owed.
bb_init
anchor=/usr/local/share/ca-certificates/fenlo-web-root-ca.crt
bb_fake systemctl 'exit 0'
bb_fake update-ca-certificates "printf '%s\n' \"\$(<$anchor)\" >'$BB_DIR/refreshed'"
ps_start
ps_machine
ps_cert client 4800
ps_cert host 4800 --dns host.mesh.example
"$FENLO_BUILD_DIR/tests/testcert" --cn "Old Web Root" --ca --hours 8760 --cert "$BB_DIR/old.crt"
{ printf '{"kind":"first","telemetry":false,"identity":{},"reload_owed":false}\n'; bb_exec cat /etc/fenlo/fenlo.yaml; } \
  >"$BB_DIR/request"
worker=(bash -c 'exec fenlo-agentd-worker <"$BB_DIR/request"')
old_trust() {
  # The record too, so every run starts from the same machine.
  bb_sh "cp '$BB_DIR/old.crt' $anchor && rm -rf /var/lib/fenlo/trust-refresh.owed /var/lib/fenlo/owned.json* /var/lib/fenlo/originals"
  cp "$BB_DIR/old.crt" "$BB_DIR/refreshed"
}
old_trust
find_kill_points "${worker[@]}"
for point in "${POINTS[@]}"; do
  read -r syscall n <<<"$point"
  old_trust
  killed_at "$syscall" "$n" "${worker[@]}"
  got=$(cat "$(bb_upper /usr/local)/share/ca-certificates/fenlo-web-root-ca.crt")
  [[ $got == "$(cat "$BB_DIR/old.crt")" || $got == "$(cat "$PS_DIR/web-root.crt")" ]] ||
    violation "trust, $syscall #$n: the anchor is neither old nor new"
  bb_run "${worker[@]}"
  [[ $(bb_status) == 0 ]] || violation "trust, $syscall #$n: the next cycle failed: $(bb_stderr | tail -n 1)"
  cmp -s "$(bb_upper /usr/local)/share/ca-certificates/fenlo-web-root-ca.crt" "$PS_DIR/web-root.crt" ||
    violation "trust, $syscall #$n: the next cycle did not install the new anchor"
  cmp -s "$BB_DIR/refreshed" "$PS_DIR/web-root.crt" ||
    violation "trust, $syscall #$n: the store was not refreshed with the anchor in place"
  [[ ! -e "$(bb_upper /var)/lib/fenlo/trust-refresh.owed" ]] || violation "trust, $syscall #$n: a refresh is still owed"
done
ps_stop
trust_points=$((KILL_POINTS - rotate_points - set_points - join_points))


# --- fenlo setup-repo (pacman, then apt) -------------------------------------
# Killed the same way at every write, fsync, rename and unlink on its files.
# After a kill pacman.conf is the old or the new text, the apt keyring is
# missing or a key gpg reads, the list missing or its one line; the next run
# configures the repository.
repo_before=$KILL_POINTS
bb_init
ds_registry_key
ds_start 127.0.1.87 unused-token "${DS_REGISTRY_FILES[@]}"
mkdir -m 700 "$BB_DIR/gnupg-check"
bb_fake pacman 'exit 0'
bb_fake pacman-key 'exit 0'
conf_old='[options]
HoldPkg = pacman'
reset_pacman() { bb_sh "rm -rf /var/lib/fenlo && printf '%s\n' '$conf_old' >/etc/pacman.conf"; }
reset_pacman
bb_run fenlo setup-repo
conf_new=$(cat "$(bb_upper /etc)/pacman.conf")
[[ $conf_new == "$conf_old"*"[fenloarch]"* ]] || violation "setup-repo, pacman: the undisturbed run added no section"
reset_pacman
find_kill_points fenlo setup-repo
for point in "${POINTS[@]}"; do
  read -r syscall n <<<"$point"
  reset_pacman
  killed_at "$syscall" "$n" fenlo setup-repo
  got=$(cat "$(bb_upper /etc)/pacman.conf")
  [[ $got == "$conf_old" || $got == "$conf_new" ]] || violation "setup-repo, pacman, $syscall #$n: pacman.conf is neither old nor new"
  bb_run fenlo setup-repo
  [[ $(bb_status) == 0 && $(cat "$(bb_upper /etc)/pacman.conf") == "$conf_new" ]] ||
    violation "setup-repo, pacman, $syscall #$n: the next run did not land: $(bb_stdout)"
done

rm "$BB_DIR/fakebin/pacman"
bb_fake apt-get 'exit 0'
line='deb [signed-by=/etc/apt/keyrings/fenloarch.asc] https://pkg.fenlo.dev/api/packages/fenlo/debian bookworm main'
reset_apt() { bb_sh 'rm -f /etc/apt/keyrings/fenloarch.asc /etc/apt/sources.list.d/fenloarch.list'; }
# Each file is missing or whole; with "done", both are in place.
check_apt() {
  local etc where=$1 want=${2:-}
  etc=$(bb_upper /etc)
  if [[ -e $etc/apt/keyrings/fenloarch.asc || $want == done ]]; then
    GNUPGHOME=$BB_DIR/gnupg-check gpg --batch --show-keys "$etc/apt/keyrings/fenloarch.asc" >/dev/null 2>&1 ||
      violation "$where: the keyring holds no key"
  fi
  if [[ -e $etc/apt/sources.list.d/fenloarch.list || $want == done ]]; then
    [[ $(cat "$etc/apt/sources.list.d/fenloarch.list" 2>&1) == "$line" ]] || violation "$where: the list is not its line"
  fi
}
reset_apt
find_kill_points fenlo setup-repo
for point in "${POINTS[@]}"; do
  read -r syscall n <<<"$point"
  reset_apt
  killed_at "$syscall" "$n" fenlo setup-repo
  check_apt "setup-repo, apt, $syscall #$n"
  bb_run fenlo setup-repo
  [[ $(bb_status) == 0 ]] || violation "setup-repo, apt, $syscall #$n: the next run failed: $(bb_stdout)"
  check_apt "setup-repo, apt, $syscall #$n, next run" done
done
ds_stop
repo_points=$((KILL_POINTS - repo_before))

echo "kill points: rotate $rotate_points, config set $set_points, join $join_points, trust $trust_points," \
  "setup-repo $repo_points; violations: $VIOLATIONS"
if ((VIOLATIONS == 0 && KILL_POINTS > 0)); then bb_pass "no violation at $KILL_POINTS kill points"; else bb_fail "$VIOLATIONS violations"; fi
bb_done
