#!/bin/bash
# Crash injection: `fenlo rotate`, `fenlo config set` and `fenlo join` are
# killed (SIGKILL, through strace's fault injection) at every write, fsync,
# rename and unlink they make on the agent's own files, one kill point per
# run. The files are those an undisturbed run touches under the sandbox's
# overlaid directories (strace -P keeps the rest out), so socket, pipe and
# terminal writes, which leave nothing on disk, are no kill points. After
# each kill every file must be whole (the old or the new version), every key
# 0600 and belonging to its certificate once the next run has finished an
# interrupted replacement, and the next run of the same command must succeed.
source "$(dirname "$0")/harness.sh"
source "$(dirname "$0")/provserver.sh"
source "$(dirname "$0")/devserver.sh"

SYSCALLS=(write fsync rename unlink)
KILL_POINTS=0
VIOLATIONS=0
PATH_ARGS=()
declare -A CALLS

violation() {
  VIOLATIONS=$((VIOLATIONS + 1))
  echo "violation: $1" >&2
}

# Traces one undisturbed run of "$@": PATH_ARGS gets a -P for every file
# it writes, fsyncs, renames or unlinks under an overlaid directory (where
# the agent keeps what a kill can leave half-written), CALLS how often each
# syscall touches those files.
find_kill_points() {
  local trace=$BB_DIR/trace own=$BB_DIR/own path syscall paths
  bb_exec strace -f -qq -y -o "$trace" -e "trace=$(IFS=,; echo "${SYSCALLS[*]}")" "$@" >/dev/null 2>&1 </dev/null
  own_calls <"$trace" >"$own"
  mapfile -t paths < <(cut -d' ' -f2- "$own" | tr ' ' '\n' | sort -u)
  PATH_ARGS=()
  for path in "${paths[@]}"; do PATH_ARGS+=(-P "$path"); done
  for syscall in "${SYSCALLS[@]}"; do CALLS[$syscall]=$(grep -c "^$syscall " "$own"); done
  echo "$1 $2: ${#paths[@]} files; $(for s in "${SYSCALLS[@]}"; do printf '%s %s, ' "$s" "${CALLS[$s]}"; done)"
  ((${#paths[@]})) || violation "$1 $2: wrote no file of its own"
}

# Reads a trace (strace -f -y) and prints one line per call on the agent's
# files: the syscall, then its paths that lie under an overlaid directory.
own_calls() {
  local line p own
  local fd='^[0-9]+ +(write|fsync)\([0-9]+<([^>]*)>'
  local two='^[0-9]+ +(rename)\("([^"]*)", "([^"]*)"' one='^[0-9]+ +(unlink)\("([^"]*)"'
  while IFS= read -r line; do
    [[ $line =~ $fd || $line =~ $two || $line =~ $one ]] || continue
    own=()
    for p in "${BASH_REMATCH[@]:2}"; do is_own "$p" && own+=("$p"); done
    ((${#own[@]})) && echo "${BASH_REMATCH[1]} ${own[*]}"
  done
}

is_own() {
  local d
  for d in $BB_OVERLAYS; do [[ $1 == "$d"/* ]] && return 0; done
  return 1
}

# Runs "$@" in the sandbox, killed at the Nth call of SYSCALL on the files
# of PATH_ARGS. strace dies of its tracee's signal, so 137 says the kill
# happened; anything else means the kill point was never reached.
killed_at() {
  local syscall=$1 n=$2
  shift 2
  bb_exec strace -f -qq -o /dev/null -e "trace=$syscall" -e "inject=$syscall:signal=SIGKILL:when=$n" "${PATH_ARGS[@]}" \
    "$@" >/dev/null 2>&1 </dev/null
  local status=$?
  ((status == 137)) || violation "$1 $2, $syscall #$n: not killed (exit status $status)"
  KILL_POINTS=$((KILL_POINTS + 1))
}

# A key pair is whole: both parse, the key is 0600, and they belong
# together (when $2 is "match").
check_pair() {
  local dir=$1 base=$2 want=$3 where=$4
  local upper key crt
  upper=$(bb_upper /etc)/fenlo/tls
  key=$upper/$base.key
  crt=$upper/$base.crt
  [[ -f $key ]] || key=/etc/fenlo/tls/$base.key
  bb_exec openssl x509 -noout -in "$dir/$base.crt" 2>/dev/null || violation "$where: $base.crt is not a whole certificate"
  bb_exec openssl pkey -noout -in "$dir/$base.key" 2>/dev/null || violation "$where: $base.key is not a whole key"
  [[ $(bb_exec stat -c %a "$dir/$base.key") == 600 ]] || violation "$where: $base.key is not 0600"
  if [[ $want == match ]]; then
    [[ "$(bb_exec openssl x509 -noout -pubkey -in "$dir/$base.crt")" == "$(bb_exec openssl pkey -pubout -in "$dir/$base.key")" ]] ||
      violation "$where: $base.key does not belong to $base.crt"
  fi
}

# --- fenlo rotate ------------------------------------------------------------
bb_init
ps_start
ps_due_pairs
find_kill_points fenlo rotate
ps_restore_pairs
for syscall in "${SYSCALLS[@]}"; do
  for n in $(seq 1 "${CALLS[$syscall]}"); do
    killed_at "$syscall" "$n" fenlo rotate
    for base in host client; do check_pair /etc/fenlo/tls "$base" any "rotate, $syscall #$n"; done
    bb_run fenlo rotate
    [[ $(bb_status) == 0 ]] || violation "rotate, $syscall #$n: the next run failed: $(bb_stderr | tail -n 1)"
    for base in host client; do check_pair /etc/fenlo/tls "$base" match "rotate, $syscall #$n, next run"; done
    ps_restore_pairs
  done
done
ps_stop
rotate_points=$KILL_POINTS

# --- fenlo config set --------------------------------------------------------
bb_init
bb_sh 'mkdir -p /etc/fenlo && printf "# kept\nrole: laptop\nupdate:\n  channel: stable\n" >/etc/fenlo/fenlo.yaml'
old=$(cat "$(bb_upper /etc)/fenlo/fenlo.yaml")
set_args=(fenlo config set update.channel=beta trust.dns_probe=probe.fenlo.test)
bb_run "${set_args[@]}"
new=$(cat "$(bb_upper /etc)/fenlo/fenlo.yaml")
bb_sh "printf '%s\n' '$old' >/etc/fenlo/fenlo.yaml"
find_kill_points "${set_args[@]}"
for syscall in "${SYSCALLS[@]}"; do
  for n in $(seq 1 "${CALLS[$syscall]}"); do
    bb_sh "printf '%s\n' '$old' >/etc/fenlo/fenlo.yaml"
    killed_at "$syscall" "$n" "${set_args[@]}"
    got=$(cat "$(bb_upper /etc)/fenlo/fenlo.yaml")
    [[ $got == "$old" || $got == "$new" ]] || violation "config set, $syscall #$n: fenlo.yaml is neither old nor new"
    bb_run "${set_args[@]}"
    [[ $(bb_status) == 0 && $(cat "$(bb_upper /etc)/fenlo/fenlo.yaml") == "$new" ]] ||
      violation "config set, $syscall #$n: the next run did not land"
  done
done
set_points=$((KILL_POINTS - rotate_points))

# --- fenlo join (a re-join over a working enrolment) -------------------------
bb_init
for tool in update-ca-certificates systemctl apt-get; do bb_fake "$tool" 'exit 0'; done
bb_fake pacman 'exit 1'
ds_start 127.0.1.85 T
bb_sh 'rm -rf /etc/fenlo && echo 0123456789abcdef0123456789abcdef >/etc/machine-id'
bb_run fenlo join --token T --role laptop
[[ $(bb_status) == 0 ]] || violation "join: the first enrolment failed: $(bb_stderr)"
bb_sh 'cp -a /etc/fenlo /root/fenlo.orig'
find_kill_points fenlo join --token T --role laptop
for syscall in "${SYSCALLS[@]}"; do
  for n in $(seq 1 "${CALLS[$syscall]}"); do
    bb_sh 'rm -rf /etc/fenlo && cp -a /root/fenlo.orig /etc/fenlo'
    killed_at "$syscall" "$n" fenlo join --token T --role laptop
    grep -q '^role: laptop$' "$(bb_upper /etc)/fenlo/fenlo.yaml" || violation "join, $syscall #$n: fenlo.yaml lost its role"
    for base in host client; do check_pair /etc/fenlo/tls "$base" any "join, $syscall #$n"; done
    bb_run fenlo join --token T --role laptop
    [[ $(bb_status) == 0 ]] || violation "join, $syscall #$n: the next run failed: $(bb_stderr | tail -n 1)"
    for base in host client; do check_pair /etc/fenlo/tls "$base" match "join, $syscall #$n, next run"; done
  done
done
ds_stop
join_points=$((KILL_POINTS - rotate_points - set_points))

echo "kill points: rotate $rotate_points, config set $set_points, join $join_points; violations: $VIOLATIONS"
if ((VIOLATIONS == 0 && KILL_POINTS > 0)); then bb_pass "no violation at $KILL_POINTS kill points"; else bb_fail "$VIOLATIONS violations"; fi
bb_done
