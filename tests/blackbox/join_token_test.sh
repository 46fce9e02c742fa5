#!/bin/bash
# fenlo join with the claim token from a file or from standard input
# enrols against the development server, and the token is not in the
# process's command line while the enrolment runs. The stand-in trust-store
# tool, which enrolment starts midway, reads its parent's /proc cmdline.
source "$(dirname "$0")/harness.sh"
source "$(dirname "$0")/devserver.sh"

token=claim-0f3a9c77e2
fake_host_tools() {
  bb_fake update-ca-certificates 'tr "\0" " " </proc/$PPID/cmdline >>"$BB_DIR/cmdline"; echo >>"$BB_DIR/cmdline"'
  bb_fake systemctl 'exit 0'
  bb_fake apt-get 'exit 0'
  bb_fake pacman 'exit 1'
}

# enrol_with WHAT ARGS...: a fresh machine enrols with ARGS, where TOKENFILE
# stands for a file holding the token, also on standard input; the server
# accepts only $token.
enrol_with() {
  local what=$1 arg
  shift
  bb_init
  fake_host_tools
  ds_start 127.0.1.83 "$token"
  bb_sh 'rm -rf /etc/fenlo && echo 0123456789abcdef0123456789abcdef >/etc/machine-id'
  printf '%s\n' "$token" >"$BB_DIR/token"
  chmod 600 "$BB_DIR/token"
  local -a args=()
  for arg in "$@"; do args+=("${arg/#TOKENFILE/$BB_DIR/token}"); done
  bb_exec "${args[@]}" >"$BB_DIR/stdout" 2>"$BB_DIR/stderr" <"$BB_DIR/token"
  assert_eq "$?" "0" "$what: join exits 0"
  assert_contains "$(bb_stdout)" "✓ enrolled successfully" "$what: enrolled"
  [[ -s $(bb_upper /etc)/fenlo/tls/client.crt ]] && bb_pass "$what: client certificate written" ||
    bb_fail "$what: client certificate written"
  assert_contains "$(cat "$BB_DIR/cmdline")" "fenlo join" "$what: the command line was read during enrolment"
  ds_stop
  assert_contains "$(cat "$DS_DIR/requests")" "POST /v2/enrol" "$what: the server saw the enrolment"
}

enrol_with "--token-file" fenlo join --token-file TOKENFILE --role laptop
assert_not_contains "$(cat "$BB_DIR/cmdline")" "$token" "--token-file: the token is not in the command line"
enrol_with "--token -" fenlo join --token - --role laptop
assert_not_contains "$(cat "$BB_DIR/cmdline")" "$token" "--token -: the token is not in the command line"
# The check itself: with --token TEXT the token is there to see.
enrol_with "--token TEXT" fenlo join --token "$token" --role laptop
assert_contains "$(cat "$BB_DIR/cmdline")" "$token" "--token TEXT: the token is in the command line"

# A wrong token from a file fails like a wrong one on the command line.
bb_init
fake_host_tools
ds_start 127.0.1.84 "$token"
bb_sh 'rm -rf /etc/fenlo && echo 0123456789abcdef0123456789abcdef >/etc/machine-id'
echo wrong-token >"$BB_DIR/token"
bb_run fenlo join --token-file "$BB_DIR/token" --role laptop
assert_eq "$(bb_status)" "1" "wrong token: exit 1"
assert_contains "$(bb_stdout)" "✗ enrolment failed: " "wrong token: the failure line"
assert_not_contains "$(bb_stderr)" "wrong-token" "wrong token: the token is in no message"
ds_stop

# A token awaited from a pipe that never ends: the first stop signal
# cancels what can be cancelled, the second ends the program the signal's
# default way. (SIGTERM: a background job of a script ignores SIGINT.)
mkfifo "$BB_DIR/stuck"
exec 7<>"$BB_DIR/stuck"  # a writer that never writes keeps the read waiting
bb_exec fenlo join --token - --role laptop <"$BB_DIR/stuck" >/dev/null 2>&1 &
on_exit kill_job $!
stuck() { pgrep -f '^fenlo join --token - --role laptop$'; }
wait_for 10 "join to start" stuck >/dev/null
join=$(stuck)
# Its stop signals are blocked (SIGTERM is bit 0x4000 of the mask) once its
# main has handed them to the signal thread; before that one would kill it.
sigterm_blocked() { (($(awk '/^SigBlk/ {print "0x" $2}' "/proc/$join/status") & 0x4000)); }
wait_for 20 "join to take its stop signals" sigterm_blocked
kill -TERM "$join"
sleep 0.5
kill -0 "$join" 2>/dev/null && bb_pass "stuck token read: still waiting after one stop signal" ||
  bb_fail "stuck token read: still waiting after one stop signal"
kill -TERM "$join"
within 5 "join to end after a second stop signal" bash -c "! kill -0 $join 2>/dev/null" &&
  bb_pass "stuck token read: the second stop signal ends it"
exec 7>&-
bb_done
