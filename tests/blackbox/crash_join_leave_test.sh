#!/bin/bash
# Crash injection on leaving after a broken enrolment: a first `fenlo join`
# is killed at every kill point (crash.sh), then `fenlo leave` runs. Leave
# must take away everything the killed run put in place (the ledger's
# record is written before each change, and is among the files killed at):
# nothing of the fleet is left, nothing of the user's is lost, and no unit
# the agent enabled or started stays so (crash_leave.sh).
source "$(dirname "$0")/harness.sh"
source "$(dirname "$0")/devserver.sh"
source "$(dirname "$0")/crash.sh"
source "$(dirname "$0")/crash_leave.sh"

crash_leave_setup 127.0.1.102
find_kill_points fenlo join --token T --role laptop
for point in "${POINTS[@]}"; do
  read -r syscall n <<<"$point"
  load_machine clean
  killed_at "$syscall" "$n" fenlo join --token T --role laptop
  bb_run fenlo leave --yes
  [[ $(bb_status) == 0 ]] || violation "join then leave, $syscall #$n: leave failed: $(bb_stdout | grep '✗' | head -n 3)"
  check_left_clean "join then leave, $syscall #$n"
done
ds_stop
echo "kill points: join then leave $KILL_POINTS; violations: $VIOLATIONS"
crash_done
