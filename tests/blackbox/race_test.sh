#!/bin/bash
# Writers racing each other: `fenlo rotate` started together with
# fenlo-agentd (whose first cycle rotates the same due pairs), and two
# `fenlo config set` of different keys at once. Every run must end with each
# key belonging to its certificate (and no "rotated" over a broken pair),
# and with both edits in the configuration.
#
#   RACE_RUNS=200 bash tests/blackbox/race_test.sh     (CI runs fewer)
source "$(dirname "$0")/harness.sh"
source "$(dirname "$0")/provserver.sh"
source "$(dirname "$0")/agentd.sh"
runs=${RACE_RUNS:-15}

pair_matches() {
  [[ "$(bb_exec openssl x509 -noout -pubkey -in "/etc/fenlo/tls/$1.crt")" == \
    "$(bb_exec openssl pkey -pubout -in "/etc/fenlo/tls/$1.key" 2>/dev/null)" ]]
}

bb_init
ps_start
ps_due_pairs
mismatched=0 false_rotated=0 rotate_failed=0
for i in $(seq "$runs"); do
  ps_restore_pairs
  agentd_start FENLO_TRUST_ENABLED=false
  # In the daemon's sandbox: separate sandboxes would be separate overlay
  # mounts, and a lock taken in one is not seen in the other.
  bb_exec_in "$AGENTD_PID" fenlo rotate >"$BB_DIR/rotate.out" 2>"$BB_DIR/rotate.err" </dev/null
  rotate_status=$?
  wait_for 20 "the daemon's first cycle to end" agentd_logged '^INFO telemetry\|^ERRO'
  agentd_stop
  ((rotate_status == 0)) || rotate_failed=$((rotate_failed + 1))
  for base in host client; do
    if ! pair_matches "$base"; then
      mismatched=$((mismatched + 1))
      [[ $rotate_status == 0 && $(<"$BB_DIR/rotate.out") == *rotated* ]] && false_rotated=$((false_rotated + 1))
    fi
  done
done
ps_stop
echo "rotate racing the daemon, $runs runs: $mismatched mismatched pairs, $false_rotated false \"rotated\", $rotate_failed runs of rotate failed"
assert_eq "$mismatched $false_rotated" "0 0" "rotate and the daemon together: every pair whole"

bb_sh 'mkdir -p /etc/fenlo'
lost=0
for i in $(seq "$runs"); do
  bb_exec bash -c "
    printf 'role: laptop\n' >/etc/fenlo/fenlo.yaml
    fenlo config set update.channel=beta >/dev/null 2>&1 &
    fenlo config set trust.dns_probe=p$i.fenlo.test >/dev/null 2>&1 &
    wait" </dev/null
  conf=$(cat "$(bb_upper /etc)/fenlo/fenlo.yaml")
  [[ $conf == *"channel: beta"* && $conf == *"dns_probe: p$i.fenlo.test"* ]] || lost=$((lost + 1))
done
echo "two config set at once, $runs pairs: $lost lost edits"
assert_eq "$lost" "0" "two config set at once: both edits land"
bb_done
