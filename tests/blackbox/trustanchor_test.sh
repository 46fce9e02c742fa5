#!/bin/bash
# Trust anchors on a real file system: which directory gets the file, and
# which refresh tool runs (recording fakes stand in for the real tools; the
# real one runs in webroot_test.sh), and a refresh that stays owed.
source "$(dirname "$0")/harness.sh"

ca_pem() { "$FENLO_BUILD_DIR/tests/testcert" --cn "Fenlo Root CA" --ca --hours 87600 --cert "$1"; }

# Both tools installed: the first one in order runs, with no arguments.
bb_init
ca_pem "$BB_DIR/ca.pem"
bb_fake update-ca-trust 'exit 0'
bb_fake update-ca-certificates 'exit 0'
bb_run trustanchor install fenlo-root-ca.crt "$BB_DIR/ca.pem"
assert_eq "$(bb_status)" "0" "install with both tools exits 0"
assert_eq "$(bb_calls)" "update-ca-trust" "only update-ca-trust runs, without arguments"
anchor="$(bb_upper /usr/local)/share/ca-certificates/fenlo-root-ca.crt"
assert_eq "$(cat "$anchor" 2>&1)" "$(cat "$BB_DIR/ca.pem")" "anchor written unchanged on Debian's layout"
assert_mode "$anchor" 644 "anchor mode 0644"
bb_run trustanchor read fenlo-root-ca.crt
assert_eq "$(bb_stdout)" "$(cat "$BB_DIR/ca.pem")" "anchor reads back"
bb_run trustanchor read fenlo-web-root-ca.crt
assert_eq "$(bb_status):$(bb_stdout)" "0:" "missing anchor reads as empty"

# Only Debian's tool on PATH (the fake shadows the real one).
bb_init
ca_pem "$BB_DIR/ca.pem"
bb_fake update-ca-certificates 'exit 0'
bb_run trustanchor install fenlo-web-root-ca.crt "$BB_DIR/ca.pem"
assert_eq "$(bb_status)" "0" "install with update-ca-certificates exits 0"
assert_eq "$(bb_calls)" "update-ca-certificates" "update-ca-certificates runs"

# A failing tool fails the install, and the anchor stays written.
bb_init
ca_pem "$BB_DIR/ca.pem"
bb_fake update-ca-trust 'echo refresh noise; exit 3'
bb_run trustanchor install fenlo-root-ca.crt "$BB_DIR/ca.pem"
assert_eq "$(bb_status)" "1" "failing refresh tool fails the install"
assert_eq "$(bb_stderr)" "exit status 3" "the runner's error, unprefixed"
assert_eq "$(bb_stdout)" "" "the tool's output is discarded"
assert_eq "$(cat "$(bb_upper /usr/local)/share/ca-certificates/fenlo-root-ca.crt" 2>&1)" "$(cat "$BB_DIR/ca.pem")" \
  "anchor stays after failed refresh"
# The refresh stays owed until it succeeds.
[[ -f "$(bb_upper /var)/lib/fenlo/trust-refresh.owed" ]] && bb_pass "failed refresh is owed" ||
  bb_fail "failed refresh is owed"
: >"$BB_DIR/calls"
bb_run trustanchor refresh
assert_eq "$(bb_status):$(bb_stderr)" "1:exit status 3" "owed refresh fails again"
bb_fake update-ca-trust 'exit 0'
bb_run trustanchor refresh
assert_eq "$(bb_status):$(bb_stdout)" "0:refreshed" "owed refresh runs"
assert_eq "$(bb_calls)" "update-ca-trust
update-ca-trust" "the tool ran for each owed refresh"
[[ ! -e "$(bb_upper /var)/lib/fenlo/trust-refresh.owed" ]] && bb_pass "nothing owed once it succeeded" ||
  bb_fail "nothing owed once it succeeded"
bb_run trustanchor refresh
assert_eq "$(bb_status):$(bb_stdout)" "0:nothing owed" "a second refresh finds nothing owed"

# No refresh tool anywhere on PATH (as under cron's /usr/bin:/bin): the file
# is written but nothing is refreshed, which is a failure, and stays owed.
bb_init
ca_pem "$BB_DIR/ca.pem"
bb_run env PATH="$BB_DIR/fakebin:$FENLO_BUILD_DIR/tests" trustanchor install fenlo-root-ca.crt "$BB_DIR/ca.pem"
no_tool="certs: no trust store refresh tool found on the search path (looked for update-ca-trust, update-ca-certificates)"
assert_eq "$(bb_status):$(bb_stderr)" "1:$no_tool" "no refresh tool is a failure naming the tools"
assert_eq "$(bb_calls)" "" "nothing ran"
[[ -f "$(bb_upper /usr/local)/share/ca-certificates/fenlo-root-ca.crt" ]] && bb_pass "anchor written without tool" ||
  bb_fail "anchor written without tool"
bb_run env PATH="$BB_DIR/fakebin:$FENLO_BUILD_DIR/tests" trustanchor refresh
assert_eq "$(bb_status):$(bb_stderr)" "1:$no_tool" "the owed refresh fails the same way"
bb_fake update-ca-certificates 'exit 0'
bb_run env PATH="$BB_DIR/fakebin:$FENLO_BUILD_DIR/tests" trustanchor refresh
assert_eq "$(bb_status):$(bb_stdout):$(bb_calls)" "0:refreshed:update-ca-certificates" "with a tool it runs at last"

# The p11-kit anchor directory wins when it exists.
bb_init
ca_pem "$BB_DIR/ca.pem"
bb_fake update-ca-trust 'exit 0'
bb_sh 'mkdir -p /etc/ca-certificates/trust-source/anchors'
bb_run trustanchor install fenlo-root-ca.crt "$BB_DIR/ca.pem"
assert_eq "$(bb_status)" "0" "install into p11-kit layout exits 0"
assert_eq "$(cat "$(bb_upper /etc)/ca-certificates/trust-source/anchors/fenlo-root-ca.crt" 2>&1)" \
  "$(cat "$BB_DIR/ca.pem")" "anchor in /etc/ca-certificates/trust-source/anchors"
[[ ! -e "$(bb_upper /usr/local)/share/ca-certificates/fenlo-root-ca.crt" ]] && bb_pass "Debian directory untouched" ||
  bb_fail "Debian directory untouched"

# Not a certificate: refused, nothing written, nothing run.
bb_init
bb_fake update-ca-trust 'exit 0'
printf 'hello\n' >"$BB_DIR/bad.pem"
bb_run trustanchor install fenlo-root-ca.crt "$BB_DIR/bad.pem"
assert_eq "$(bb_status):$(bb_stderr)" "1:certs: anchor refused: no PEM block" "non-PEM refused"
assert_eq "$(bb_calls)" "" "nothing ran for non-PEM"
[[ ! -e "$(bb_upper /usr/local)/share/ca-certificates/fenlo-root-ca.crt" ]] && bb_pass "nothing written for non-PEM" ||
  bb_fail "nothing written for non-PEM"

bb_done
