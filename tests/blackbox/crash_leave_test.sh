#!/bin/bash
# Crash injection on leaving: after an enrolment and `fenlo setup-repo`,
# `fenlo leave` is killed at every kill point (crash.sh), then run again.
# After a kill no unit's file is gone while the unit is still enabled, and
# the configuration is gone only once nothing else of the fleet is; the
# next leave finishes with nothing of the fleet left and nothing of the
# user's lost (crash_leave.sh).
source "$(dirname "$0")/harness.sh"
source "$(dirname "$0")/devserver.sh"
source "$(dirname "$0")/crash.sh"
source "$(dirname "$0")/crash_leave.sh"

crash_leave_setup 127.0.1.117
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
echo "kill points: leave $KILL_POINTS; violations: $VIOLATIONS"
crash_done
