#!/bin/bash
# Crash injection: `fenlo rotate`, `fenlo config set` and `fenlo setup-repo`
# (pacman and apt) are each killed at every write, fsync, rename and unlink
# they make on the agent's own files, one kill point per run (crash.sh).
# After each kill every file must be whole (the old or the new version),
# every key 0600 and belonging to its certificate once the next run has
# finished an interrupted replacement, and the next run of the same command
# must succeed. A re-join, the daemon's trust stage and leaving have cases
# of their own (crash_join_test.sh, crash_trust_test.sh, crash_leave_test.sh,
# crash_join_leave_test.sh), so that ctest runs them side by side.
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

echo "kill points: rotate $rotate_points, config set $set_points, setup-repo $repo_points; violations: $VIOLATIONS"
crash_done
