#!/bin/bash
# fenlo config get/set on a hand-written, commented file: set changes only
# the bytes of the values it sets, refuses bad values without touching the
# file, and get prints the file as it is.
source "$(dirname "$0")/harness.sh"
bb_init

cat >"$BB_DIR/orig.yaml" <<'YAML'
# Fenlo agent configuration, edited by hand.
role: laptop            # this machine's role
provision_url: "https://provision.fenlo.dev"

# Telemetry: what the collector sends.
telemetry:
  enabled: true   # collector on
  # level decides what is collected
  level: metrics  # off | metrics | system | full
  journal_max_age: 12h
  # push addresses come from the fleet

trust:
  dns_probe: mesh.fenlo.dev
# end of file
YAML
conf=$(bb_upper /etc)/fenlo/fenlo.yaml
bb_sh "mkdir -p /etc/fenlo && cp '$BB_DIR/orig.yaml' /etc/fenlo/fenlo.yaml"

bb_run fenlo config set telemetry.level=system update.channel=beta
assert_eq "$(bb_status)" "0" "set exits 0"
assert_eq "$(bb_stdout)" "✓ telemetry.level = system
✓ update.channel = beta

wrote /etc/fenlo/fenlo.yaml — takes effect on the next agent cycle (or restart fenlo-agentd)." "set reports each key"
assert_eq "$(diff "$BB_DIR/orig.yaml" "$conf")" "9c9
<   level: metrics  # off | metrics | system | full
---
>   level: system  # off | metrics | system | full
14a15,16
> update:
>     channel: beta" "only the value bytes and the new section differ"
assert_mode "$conf" 644 "file mode 0644"
# The lock file that keeps two `config set` from losing an edit stays.
assert_eq "$(ls "$(dirname "$conf")")" "fenlo.yaml
fenlo.yaml.lock" "no temporary file left"
assert_mode "$(dirname "$conf")/fenlo.yaml.lock" 600 "the lock file is private"

cp "$conf" "$BB_DIR/before-bool.yaml"
bb_run fenlo config set trust.enabled=1
assert_eq "$(bb_status)" "0" "set trust.enabled=1 exits 0"
assert_eq "$(diff "$BB_DIR/before-bool.yaml" "$conf")" "14a15
>   enabled: true" "1 is written as true"

cp "$conf" "$BB_DIR/before-desk.yaml"
bb_run fenlo config set role=desk
assert_eq "$(bb_status)" "1" "role=desk exits 1"
assert_eq "$(bb_stdout)" "" "nothing printed on stdout before the failure"
assert_eq "$(bb_stderr | tail -n 1)" 'role: "desk" must be one of [server cabinet laptop]' "enum message"
assert_eq "$(cmp "$BB_DIR/before-desk.yaml" "$conf" && echo same)" "same" "file byte-identical after refusal"

printf 'not: [yaml\n\tat all' >"$BB_DIR/broken.yaml"
bb_sh "cp '$BB_DIR/broken.yaml' /etc/fenlo/odd.yaml"
bb_run fenlo config get --config /etc/fenlo/odd.yaml
assert_eq "$(bb_status)" "0" "get exits 0 on a file that is not YAML"
assert_eq "$(cmp "$BB_DIR/stdout" "$BB_DIR/broken.yaml" && echo same)" "same" "get prints the file byte for byte"
bb_run fenlo config get
assert_eq "$(cmp "$BB_DIR/stdout" "$conf" && echo same)" "same" "get prints the default file byte for byte"

bb_run fenlo config set --config /etc/fenlo/odd.yaml role=server
assert_eq "$(bb_status)" "1" "set on a file that is not YAML exits 1"
assert_contains "$(bb_stderr | tail -n 1)" "parse /etc/fenlo/odd.yaml: yaml: line " "parse error names the file"
assert_eq "$(cmp "$(bb_upper /etc)/fenlo/odd.yaml" "$BB_DIR/broken.yaml" && echo same)" "same" "broken file untouched"

bb_run fenlo config get --config /root/none/fenlo.yaml
assert_eq "$(bb_status)" "1" "get on a missing file exits 1"
assert_eq "$(bb_stderr | tail -n 1)" "no config at /root/none/fenlo.yaml" "missing file message"
bb_run fenlo config set --config /root/none/fenlo.yaml telemetry.level=metrics
assert_eq "$(bb_status)" "0" "set creates a missing file"
assert_eq "$(cat "$(bb_upper /root)/none/fenlo.yaml")" "telemetry:
    level: metrics" "new file holds only the given key"

bb_done
