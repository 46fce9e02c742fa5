#!/bin/bash
# Files someone else put in place of the ones the agent reads: a FIFO (which
# would wait for a writer for ever) and a link to /dev/zero (which never
# ends) at the configuration, the client certificate, the daemon's last
# cycle record, pacman.conf and a file its Include names. fenlo doctor,
# fenlo leave and fenlo config get each end at once, under 100 MiB, saying
# which file is not a regular one; a 200 MB cycle record is refused without
# being read. Then leave without --yes says no in one line, and the host
# tools of a daemon's cycle do not inherit the service manager's socket.
source "$(dirname "$0")/harness.sh"
source "$(dirname "$0")/agentd.sh"

TIME_LIMIT=20    # seconds a run may take; `timeout` kills it at three times that
MEMORY_LIMIT=102400  # KiB of maximum resident set
# The sanitizers' shadow memory comes on top; a 200 MB file read whole would
# still be over this.
bb_sanitized && MEMORY_LIMIT=194560
URL=https://127.0.0.110:9  # nothing listens there: the server check fails at once

# One machine made once: a fleet CA, both pairs, a configuration, a cycle
# record and pacman.conf with an Include. Each case copies it in.
BASE=$(mktemp -d /tmp/fenlo-hostile.XXXXXX)
BB_ALL_DIRS+=("$BASE")
mkdir -p "$BASE/etc/fenlo/tls" "$BASE/etc/pacman.d" "$BASE/var/lib/fenlo"
"$FENLO_BUILD_DIR/tests/testcert" --cn fleet --ca --hours 9000 --cert "$BASE/ca.crt" --key "$BASE/ca.key"
for name in client host; do
  "$FENLO_BUILD_DIR/tests/testcert" --cn "$name" --hours 4800 --dns host.mesh.example \
    --cert "$BASE/etc/fenlo/tls/$name.crt" --key "$BASE/etc/fenlo/tls/$name.key" \
    --ca-cert "$BASE/ca.crt" --ca-key "$BASE/ca.key"
done
chmod 600 "$BASE"/etc/fenlo/tls/*.key
cp "$BASE/ca.crt" "$BASE/var/lib/fenlo/fenlo-root-ca.pem"
printf 'role: laptop\nprovision_url: %s\ntls_dir: /etc/fenlo/tls\nstate_dir: /var/lib/fenlo\n' "$URL" \
  >"$BASE/etc/fenlo/fenlo.yaml"
printf '[options]\nInclude = /etc/pacman.d/mirrorlist\n[core]\n' >"$BASE/etc/pacman.conf"
printf 'Server = https://mirror.example/$repo/os/$arch\n' >"$BASE/etc/pacman.d/mirrorlist"
cat >"$BASE/var/lib/fenlo/last-cycle.json" <<JSON
{"started": "$(date -u -d '-2 min' +%FT%TZ)", "ended": "$(date -u -d '-1 min' +%FT%TZ)",
 "stages": [{"name": "rotation", "outcome": "ok", "reason": "not due", "certs": []}]}
JSON

# A fresh sandbox with the machine in place and stand-ins for its tools.
machine() {
  bb_init
  bb_fake systemctl 'echo inactive; exit 3'
  bb_fake ip 'exit 1'
  bb_fake pacman 'exit 0'
  bb_fake pacman-key 'exit 0'
  bb_sh "cp -a '$BASE/etc/.' /etc/ && cp -a '$BASE/var/.' /var/ && echo '127.0.0.110 mesh.fenlo.dev' >>/etc/hosts"
}

# timed NAME PROGRAM ARGS...: runs a program of the build in the sandbox under
# `timeout` and /usr/bin/time, and checks that it ended in time and within
# the memory limit; its output is bb_stdout and bb_stderr as with bb_run.
timed() {
  local name=$1 start ms rss status
  shift
  start=${EPOCHREALTIME/./}
  bb_exec timeout $((TIME_LIMIT * 3)) /usr/bin/time -v -o "$BB_DIR/time" "$@" \
    >"$BB_DIR/stdout" 2>"$BB_DIR/stderr" </dev/null
  status=$?
  echo "$status" >"$BB_DIR/status"
  ms=$(((${EPOCHREALTIME/./} - start) / 1000))
  rss=$(sed -n 's/^\s*Maximum resident set size (kbytes): //p' "$BB_DIR/time")
  if ((status != 124 && ms < TIME_LIMIT * 1000)); then
    bb_pass "$name: ended in $ms ms (exit $status)"
  else
    bb_fail "$name: took $ms ms (exit $status)"
  fi
  if [[ -n $rss ]] && ((rss < MEMORY_LIMIT)); then
    bb_pass "$name: $rss KiB at most"
  else
    bb_fail "$name: maximum resident set '${rss:-unknown}' KiB"
  fi
}

# Each file, as a FIFO and as a link to /dev/zero, before each program.
# config get reads only the configuration; it must print the others' machine
# as usual.
for path in /etc/fenlo/fenlo.yaml /etc/fenlo/tls/client.crt /var/lib/fenlo/last-cycle.json \
  /etc/pacman.conf /etc/pacman.d/mirrorlist; do
  for kind in fifo zero; do
    for program in doctor "config get" "leave --yes"; do
      machine
      if [[ $kind == fifo ]]; then
        bb_sh "rm -f '$path' && mkfifo '$path'"
      else
        bb_sh "ln -sfn /dev/zero '$path'"
      fi
      # shellcheck disable=SC2086 # the program's words
      timed "$program, $kind at $path" fenlo $program
      case "$program,$path" in
        "config get,/etc/fenlo/fenlo.yaml")
          assert_eq "$(bb_status)" 1 "config get, $kind at $path: refused"
          assert_contains "$(bb_stderr)" "read $path: not a regular file" "config get, $kind at $path: says why"
          ;;
        "config get,"*)
          assert_eq "$(bb_status)" 0 "config get, $kind at $path: the configuration printed"
          ;;
        doctor,*)
          assert_eq "$(bb_status)" 1 "doctor, $kind at $path: a failed check"
          assert_contains "$(bb_stdout)" "$path: not a regular file" "doctor, $kind at $path: says which file"
          ;;
        "leave --yes,/etc/fenlo/fenlo.yaml")
          assert_contains "$(bb_stderr)" "$path: not a regular file" "leave, $kind at $path: says why"
          ;;
      esac
    done
  done
done

# A cycle record of 200 MB: refused by its size, not read whole.
machine
bb_sh 'truncate -s 200M /var/lib/fenlo/last-cycle.json'
timed "doctor, a 200 MB cycle record" fenlo doctor
assert_contains "$(bb_stdout)" "/var/lib/fenlo/last-cycle.json: larger than 1 MiB" \
  "doctor, a 200 MB cycle record: refused by its size"

# An escape and a right-to-left override in a stage's reason reach the
# terminal as text.
machine
printf '%s\n' "{\"started\": \"$(date -u -d '-2 min' +%FT%TZ)\", \"ended\": \"$(date -u -d '-1 min' +%FT%TZ)\"," \
  '"stages": [{"name": "trust", "outcome": "failed", "reason": "dns \u001b[2J \u202egnp.exe \u2066x\u2069"}]}' \
  >"$BB_DIR/host/cycle.json"
bb_sh "cp '$BB_DIR/host/cycle.json' /var/lib/fenlo/last-cycle.json"
timed "doctor, controls in a reason" fenlo doctor
assert_not_contains "$(bb_stdout)" $'\x1b' "doctor: no escape character reaches the terminal"
assert_not_contains "$(bb_stdout)" $'\u202e' "doctor: no right-to-left override reaches the terminal"
assert_contains "$(bb_stdout)" 'dns \x1b[2J \u202egnp.exe \u2066x\u2069' "doctor: the reason shown escaped"

# leave without --yes and without a terminal: one line, exit 1, nothing done.
machine
before=$(cd "$BB_DIR/upper" && find . -printf '%p %s %T@\n' | sort)
bb_run fenlo leave
assert_eq "$(bb_status)" 1 "leave without --yes: exit 1"
assert_eq "$(bb_stderr)" "Error: refusing to leave the fleet without --yes: standard input is not a terminal" \
  "leave without --yes: one line, no usage"
assert_eq "$(bb_stdout)" "" "leave without --yes: nothing on standard output"
assert_eq "$(cd "$BB_DIR/upper" && find . -printf '%p %s %T@\n' | sort)" "$before" "leave without --yes: nothing changed"

# The daemon's cycle runs host tools; each stand-in keeps its environment.
# The service manager's socket and the watchdog's variables are the
# daemon's alone, and its own messages still arrive.
machine
# With a mesh interface the trust stage asks systemd about its resolver.
bb_sh 'echo "nebula_iface: fenlo0" >>/etc/fenlo/fenlo.yaml'
for tool in systemctl pacman pacman-key; do
  bb_fake "$tool" "/usr/bin/env >\"\$BB_DIR/env.\$\$\"; [[ $tool == systemctl ]] && { echo inactive; exit 3; }; exit 0"
done
sock=$BB_DIR/notify
"$FENLO_BUILD_DIR/tests/notifylisten" "$sock" >"$BB_DIR/notified" &
listener=$!
on_exit kill_job "$listener"
wait_for 5 "the stand-in's socket" test -S "$sock"
agentd_start NOTIFY_SOCKET="$sock" WATCHDOG_PID=1 WATCHDOG_USEC=60000000
wait_for 30 "a STATUS line after the first cycle" grep -q '^STATUS=' "$BB_DIR/notified"
agentd_stop
assert_eq "$(sed -n 1p "$BB_DIR/notified")" "READY=1" "daemon: its own READY still arrives"
dumps=("$BB_DIR"/env.*)
if [[ -e ${dumps[0]} ]]; then
  bb_pass "daemon: its cycle ran ${#dumps[@]} host tools"
else
  bb_fail "daemon: no host tool ran in its cycle"
fi
assert_eq "$(cat "${dumps[@]}" 2>/dev/null | grep -cE '^(NOTIFY_SOCKET|WATCHDOG_PID|WATCHDOG_USEC)=')" 0 \
  "daemon: no host tool got the service manager's variables"
assert_eq "$(cat "${dumps[@]}" 2>/dev/null | grep -c '^PATH=')" "${#dumps[@]}" \
  "daemon: the rest of the environment is passed on"
bb_done
