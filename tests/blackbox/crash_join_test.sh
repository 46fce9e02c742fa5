#!/bin/bash
# Crash injection on a re-join: `fenlo join` over a working enrolment is
# killed at every write, fsync, rename and unlink it makes on the agent's
# own files, one kill point per run (crash.sh). After each kill the
# configuration keeps its role, every key pair is whole, and the next join
# succeeds with a key that belongs to its certificate.
source "$(dirname "$0")/harness.sh"
source "$(dirname "$0")/devserver.sh"
source "$(dirname "$0")/crash.sh"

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

echo "kill points: join $KILL_POINTS; violations: $VIOLATIONS"
crash_done
