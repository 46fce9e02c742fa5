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
  # Both in one sandbox: separate sandboxes would be separate overlay mounts,
  # and a lock taken in one is not seen in the other.
  bb_exec bash -c '
    rm -rf /etc/fenlo/tls && cp -a /root/tls.orig /etc/fenlo/tls
    PATH=$BB_DIR/fakebin:$BB_PROGRAMS FENLO_TRUST_ENABLED=false fenlo-agentd 2>"$BB_DIR/agentd.log" &
    agentd=$!
    fenlo rotate >"$BB_DIR/stdout" 2>"$BB_DIR/stderr"
    echo $? >"$BB_DIR/status"
    for _ in $(seq 400); do grep -q "^INFO telemetry\|^ERRO" "$BB_DIR/agentd.log" && break; sleep 0.025; done
    kill -TERM $agentd
    wait $agentd' </dev/null
  [[ $(bb_status) == 0 ]] || rotate_failed=$((rotate_failed + 1))
  for base in host client; do
    if ! pair_matches "$base"; then
      mismatched=$((mismatched + 1))
      [[ $(bb_status) == 0 && $(bb_stdout) == *rotated* ]] && false_rotated=$((false_rotated + 1))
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
