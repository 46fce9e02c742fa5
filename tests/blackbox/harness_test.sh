#!/bin/bash
# The sandbox itself: writes land in the upper directories, never on the
# machine, and fakes record their calls.
source "$(dirname "$0")/harness.sh"
bb_init

marker="fenlo-harness-$$"
bb_sh "echo hi >/etc/$marker; mkdir -p /var/lib/$marker /root/$marker"
assert_eq "$(cat "$(bb_upper /etc)/$marker")" "hi" "write under /etc lands in the upper directory"
[[ ! -e /etc/$marker && ! -e /var/lib/$marker && ! -e /root/$marker ]] &&
  bb_pass "the real machine is unchanged" || bb_fail "the real machine changed"
bb_run cat "/etc/$marker"
assert_eq "$(bb_stdout)" "hi" "a later run sees earlier writes"

bb_fake systemctl 'echo "fake $1"; exit 3'
bb_run systemctl is-active "two words"
assert_eq "$(bb_stdout)" "fake is-active" "fake tool runs its body"
assert_eq "$(bb_status)" "3" "fake tool exit status"
assert_eq "$(bb_calls systemctl)" "systemctl is-active two words" "fake tool recorded its call"
bb_done
