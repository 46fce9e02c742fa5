# Black-box test harness: runs the real programs as root in a private mount
# namespace with overlayfs over /etc, /var, /usr/local, /usr/bin and /root
# (/usr/bin so that a stand-in package manager can "install" a program), so the real
# machine never changes and the upper directories show exactly what a program
# wrote. Recording fakes of host tools come first on PATH.
#
# A case script:
#   source "$(dirname "$0")/harness.sh"
#   bb_init                           # a fresh sandbox (removed at exit)
#   bb_fake ip 'echo "2: fenlo0: <UP>"'  # fake tool: body runs under bash
#   bb_sh 'mkdir -p /etc/fenlo'       # shell commands inside the sandbox
#   bb_run fenlo status --json        # a program inside the sandbox
#   assert_eq "$(bb_stdout)" "..." "status json"
#   assert_eq "$(bb_calls ip)" "ip link show nebula0" "ip was asked"
#   ls "$(bb_upper /etc)/fenlo"       # what the programs wrote under /etc
#   bb_done                           # prints the summary, sets the exit status
#
# Fakes record every call as one line "name arg1 arg2 ..." in $BB_DIR/calls.
# Programs of the build ($FENLO_BUILD_DIR/cmd/*, test tools in
# $FENLO_BUILD_DIR/tests) are on PATH after the fakes.
#
# Waiting and cleaning up, for cases and helpers alike:
#   wait_for 10 "the server's URL file" test -f "$dir/url"
#       polls COMMAND until it succeeds. The limit (whole seconds) is what a
#       quiet machine needs; the wait gives up only after four times that,
#       and never before a minute, since a loaded two-core machine (CI runs
#       four cases at once) may be that much slower, and a wait that ends on
#       its condition costs nothing for it. Then a failure naming what it
#       waited for, and status 1
#   within 3 "the tray to end" tray_ended
#       the same with the limit as given, for a case that asserts promptness;
#       such cases never run beside the heavy ones (tests/CMakeLists.txt)
#   on_exit kill_job "$pid"           # run at exit, the last added first
#   kill_job JOB [PID]                # SIGTERM to PID (JOB by default) while
#                                     # JOB, a job of this shell, still runs
set -uo pipefail

: "${FENLO_BUILD_DIR:=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/build}"
BB_FAILS=0
BB_ALL_DIRS=()
BB_PASSES=0
BB_OVERLAID=(/etc /var /usr/local /usr/bin /root)
BB_EXIT_HOOKS=()

# The one EXIT trap: the hooks, newest first, so whatever writes into a
# sandbox directory stops before the directories go. A hook that fails does
# not keep the others from running.
bb_exit() {
  local i
  for ((i = ${#BB_EXIT_HOOKS[@]} - 1; i >= 0; i--)); do
    eval "${BB_EXIT_HOOKS[i]}" || true
  done
}
trap bb_exit EXIT

on_exit() { BB_EXIT_HOOKS+=("$(printf '%q ' "$@")"); }

kill_job() {
  if jobs -rp | grep -qx "$1"; then kill -TERM "${2:-$1}" 2>/dev/null; fi
}

# Services started beside a program (a bus's settings daemon) may still
# write into a sandbox directory for a moment after they were told to stop.
bb_remove_dirs() {
  ((${#BB_ALL_DIRS[@]})) || return 0
  rm -rf "${BB_ALL_DIRS[@]}" 2>/dev/null || { sleep 0.5; rm -rf "${BB_ALL_DIRS[@]}"; }
}
on_exit bb_remove_dirs

wait_for() {
  local limit=$(($1 * 4 > 60 ? $1 * 4 : 60))
  shift
  within "$limit" "$@"
}

within() {
  local timeout=$1 what=$2 deadline
  shift 2
  deadline=$((${EPOCHREALTIME/./} + timeout * 1000000))
  until "$@"; do
    if ((${EPOCHREALTIME/./} >= deadline)); then
      bb_fail "gave up after ${timeout} s waiting for $what"
      return 1
    fi
    sleep 0.02
  done
}

bb_init() {
  if [[ $(id -u) -ne 0 ]]; then
    echo "harness: black-box tests need root for mount namespaces" >&2
    exit 1
  fi
  BB_DIR=$(mktemp -d /tmp/fenlo-bb.XXXXXX)
  BB_ALL_DIRS+=("$BB_DIR")
  mkdir -p "$BB_DIR/fakebin" "$BB_DIR/host"
  : >"$BB_DIR/calls"
  local d name
  for d in "${BB_OVERLAID[@]}"; do
    name=${d#/}
    name=${name//\//_}
    mkdir -p "$BB_DIR/upper/$name" "$BB_DIR/work/$name"
  done
  BB_PROGRAMS=""
  for d in "$FENLO_BUILD_DIR"/cmd/*/ "$FENLO_BUILD_DIR/tests"; do
    BB_PROGRAMS="$BB_PROGRAMS${BB_PROGRAMS:+:}${d%/}"
  done
  BB_OVERLAYS="${BB_OVERLAID[*]}"
  export BB_DIR BB_PROGRAMS BB_OVERLAYS
}

# The upper directory of an overlaid path: bb_upper /etc -> its writes.
bb_upper() {
  local name=${1#/}
  name=${name//\//_}
  echo "$BB_DIR/upper/$name"
}

# bb_fake NAME BODY: a fake host tool that records its call and runs BODY.
bb_fake() {
  local name=$1 body=$2
  cat >"$BB_DIR/fakebin/$name" <<FAKE
#!/bin/bash
printf '%s\n' "$name\${*:+ }\$*" >>"$BB_DIR/calls"
$body
FAKE
  chmod +x "$BB_DIR/fakebin/$name"
}

# bb_fake_systemd [UNIT...]: a recording systemctl that keeps its units'
# state in $BB_DIR/systemd/{enabled,active,masked,loaded} (a unit a line),
# so a case sees what a flow leaves enabled or running. The UNITs given are
# active from the start; a unit is loaded when listed in "loaded".
bb_fake_systemd() {
  mkdir -p "$BB_DIR/systemd"
  touch "$BB_DIR/systemd/"{enabled,active,masked,loaded}
  local unit
  for unit in "$@"; do echo "$unit" >>"$BB_DIR/systemd/active"; done
  bb_fake systemctl 's=$BB_DIR/systemd unit=${!#} now=; quiet=
for a; do [[ $a == --now ]] && now=1; [[ $a == --quiet ]] && quiet=1; done
has() { /bin/grep -qxF -- "$unit" "$s/$1"; }
add() { has "$1" || echo "$unit" >>"$s/$1"; }
del() { /bin/grep -vxF -- "$unit" "$s/$1" >"$s/$1.new"; /bin/mv "$s/$1.new" "$s/$1"; }
case $1 in
  is-active) has active && { [[ $quiet ]] || echo active; exit 0; }; [[ $quiet ]] || echo inactive; exit 3 ;;
  is-enabled)
    has masked && { [[ $quiet ]] || echo masked; exit 1; }
    has enabled && { [[ $quiet ]] || echo enabled; exit 0; }
    [[ $quiet ]] || echo disabled; exit 1 ;;
  show) has loaded && echo loaded || echo not-found ;;
  enable) add enabled; [[ $now ]] && add active ;;
  disable) del enabled; [[ $now ]] && del active ;;
  start | restart) add active ;;
  stop) del active ;;
  mask) add masked ;;
  unmask) del masked ;;
esac
exit 0'
}

# bb_systemd STATE: the units in that state of bb_fake_systemd, sorted.
bb_systemd() { sort "$BB_DIR/systemd/$1"; }

# bb_calls [NAME]: the recorded calls, all or those of one tool.
bb_calls() {
  if [[ $# -eq 0 ]]; then cat "$BB_DIR/calls"; else grep -E "^$1( |$)" "$BB_DIR/calls" || true; fi
}

# bb_exec CMD...: runs CMD inside the sandbox with the current stdio.
bb_exec() {
  unshare --mount --propagation private -- bash -c '
    set -e
    for d in $BB_OVERLAYS; do
      name=${d#/}; name=${name//\//_}
      mount -t overlay overlay \
        -o "lowerdir=$d,upperdir=$BB_DIR/upper/$name,workdir=$BB_DIR/work/$name" "$d"
    done
    export PATH="$BB_DIR/fakebin:$BB_PROGRAMS:$PATH" HOME=/root
    cd /
    exec "$@"' bb "$@"
}

bb_sh() { bb_exec bash -c "$1"; }

# bb_exec_in PID CMD...: runs CMD as bb_exec would, but in the sandbox that
# the running process PID is in, so both see one set of mounts (and one
# another's file locks).
bb_exec_in() {
  local pid=$1
  shift
  nsenter --mount --target "$pid" -- env PATH="$BB_DIR/fakebin:$BB_PROGRAMS:$PATH" HOME=/root \
    bash -c 'cd / && exec "$@"' bb "$@"
}

# bb_run CMD...: runs CMD in the sandbox and keeps its stdout, stderr and exit
# status for bb_stdout, bb_stderr and bb_status.
bb_run() {
  bb_exec "$@" >"$BB_DIR/stdout" 2>"$BB_DIR/stderr" </dev/null
  echo $? >"$BB_DIR/status"
}
bb_stdout() { cat "$BB_DIR/stdout"; }
bb_stderr() { cat "$BB_DIR/stderr"; }
bb_status() { cat "$BB_DIR/status"; }

# bb_sanitized: true when the programs under test are the sanitizer tree's.
bb_sanitized() { grep -q '^FENLO_SANITIZE:BOOL=ON' "$FENLO_BUILD_DIR/CMakeCache.txt" 2>/dev/null; }

bb_pass() {
  BB_PASSES=$((BB_PASSES + 1))
  echo "ok: $1"
}
bb_fail() {
  BB_FAILS=$((BB_FAILS + 1))
  echo "FAIL: $1" >&2
}

assert_eq() {
  local got=$1 want=$2 what=$3
  if [[ "$got" == "$want" ]]; then
    bb_pass "$what"
  else
    bb_fail "$what"
    diff <(printf '%s\n' "$want") <(printf '%s\n' "$got") | sed 's/^/    /' >&2
  fi
}

assert_contains() {
  local got=$1 want=$2 what=$3
  if [[ "$got" == *"$want"* ]]; then
    bb_pass "$what"
  else
    bb_fail "$what: missing $(printf '%q' "$want") in:"
    printf '%s\n' "$got" | sed 's/^/    /' >&2
  fi
}

assert_not_contains() {
  local got=$1 unwanted=$2 what=$3
  if [[ "$got" != *"$unwanted"* ]]; then
    bb_pass "$what"
  else
    bb_fail "$what: found $(printf '%q' "$unwanted")"
  fi
}

# assert_mode PATH MODE WHAT: octal permission bits of a file.
assert_mode() {
  assert_eq "$(stat -c %a "$1" 2>&1)" "$2" "$3"
}

bb_done() {
  echo "$BB_PASSES passed, $BB_FAILS failed"
  [[ $BB_FAILS -eq 0 ]]
}
