#!/bin/bash
# Crash injection on the daemon's trust stage: one cycle's worker is killed
# at every write, fsync, rename and unlink it makes on the agent's own
# files, one kill point per run (crash.sh). After each kill the anchor is
# the old one or the new one, and the next cycle installs the new anchor,
# refreshes the store with it in place and owes nothing.
source "$(dirname "$0")/harness.sh"
source "$(dirname "$0")/provserver.sh"
source "$(dirname "$0")/crash.sh"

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

echo "kill points: trust $KILL_POINTS; violations: $VIOLATIONS"
crash_done
