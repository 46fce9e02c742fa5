#!/bin/bash
# The fenlo entry: help, exit statuses, the failure path and version.
source "$(dirname "$0")/harness.sh"
bb_init

bb_run fenlo
assert_eq "$(bb_status)" "0" "fenlo alone exits 0"
assert_contains "$(bb_stdout)" "Enrol machines, rotate certificates, and manage identity in the Fenlo fleet." "fenlo alone prints the root help"
assert_contains "$(bb_stdout)" "version" "root help lists version"

bb_run fenlo nosuch
assert_eq "$(bb_status)" "1" "unknown subcommand exits 1"
assert_eq "$(bb_stdout)" "" "unknown subcommand prints nothing on stdout"
assert_contains "$(bb_stderr | head -1)" "Error: " "parser error line comes first"
assert_contains "$(bb_stderr)" "Usage:" "usage follows the parser error"
assert_contains "$(bb_stderr | tail -1)" "nosuch" "bare error text is the last line"

bb_run fenlo version --nosuchflag
assert_eq "$(bb_status)" "1" "unknown flag exits 1"

bb_run fenlo version --short
assert_eq "$(bb_stdout)" "0.5.4" "version --short prints exactly the version"
assert_eq "$(bb_status)" "0" "version --short exits 0"

bb_run fenlo version
line=$(bb_stdout)
assert_eq "$(bb_stdout | wc -l)" "1" "version prints one line"
if [[ $line =~ ^fenlo\ 0\.5\.4\ \(commit\ [0-9a-f]{7},\ built\ [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z,\ linux/(amd64|arm64),\ .+\)$ ]]; then
  bb_pass "version line has commit, build time, target and runtime"
else
  bb_fail "version line: $line"
fi

bb_run fenlo version extra words
assert_eq "$(bb_status)" "0" "version ignores positional arguments"
bb_done
