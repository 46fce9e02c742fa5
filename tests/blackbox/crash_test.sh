#!/bin/bash
# Crash injection: `fenlo rotate`, `fenlo config set`, `fenlo join` (a
# re-join, and a first join that `fenlo leave` then undoes), the daemon's
# cycle worker (its trust stage), `fenlo leave` and `fenlo setup-repo` are
# killed
# (SIGKILL, through strace's fault injection) at every write, fsync, rename
# and unlink they make on the agent's own files, one kill point per run.
# Those calls are picked from a trace of an undisturbed run: the ones
# on paths under the sandbox's overlaid directories, so writes to sockets,
# pipes and terminals, which leave nothing on disk, are no kill points.
# (strace -P cannot pick them: key pairs are staged under temporary names
# that differ from run to run.) After each kill every file must be whole
# (the old or the new version), every key 0600 and belonging to its
# certificate once the next run has finished an interrupted replacement,
# and the next run of the same command must succeed.
source "$(dirname "$0")/harness.sh"
source "$(dirname "$0")/provserver.sh"
source "$(dirname "$0")/devserver.sh"

SYSCALLS=(write fsync rename unlink)
KILL_POINTS=0
VIOLATIONS=0
POINTS=()

violation() {
  VIOLATIONS=$((VIOLATIONS + 1))
  echo "violation: $1" >&2
}

# Traces one undisturbed run of "$@" and sets POINTS to "SYSCALL N" for each
# call on the agent's files. N counts that syscall within its process, as
# strace's when= does, whatever file the earlier calls touched.
find_kill_points() {
  local trace=$BB_DIR/trace
  bb_exec strace -f -qq -y -o "$trace" -e "trace=$(IFS=,; echo "${SYSCALLS[*]}")" "$@" >/dev/null 2>&1 </dev/null
  mapfile -t POINTS < <(own_calls <"$trace")
  echo "$1 $2: ${#POINTS[@]} kill points on $(own_paths <"$trace" | wc -l) files"
  ((${#POINTS[@]})) || violation "$1 $2: wrote no file of its own"
}

# Reads a trace (strace -f -y) and prints "SYSCALL N" for each call that
# touches a path under an overlaid directory.
own_calls() {
  local line p
  declare -A seen
  while IFS= read -r line; do
    parse_call "$line" || continue
    seen[$pid.$syscall]=$((${seen[$pid.$syscall]:-0} + 1))
    for p in "${paths[@]}"; do
      if is_own "$p"; then
        echo "$syscall ${seen[$pid.$syscall]}"
        break
      fi
    done
  done
}

own_paths() {
  local line p
  while IFS= read -r line; do
    parse_call "$line" || continue
    for p in "${paths[@]}"; do is_own "$p" && echo "$p"; done
  done | sort -u
}

# Sets pid, syscall and paths (the descriptor's with -y, or the path
# arguments) from one line of the trace; fails on other lines.
parse_call() {
  local fd='^([0-9]+) +(write|fsync)\([0-9]+<([^>]*)>'
  local two='^([0-9]+) +(rename)\("([^"]*)", "([^"]*)"' one='^([0-9]+) +(unlink)\("([^"]*)"'
  [[ $1 =~ $fd || $1 =~ $two || $1 =~ $one ]] || return 1
  pid=${BASH_REMATCH[1]} syscall=${BASH_REMATCH[2]} paths=("${BASH_REMATCH[@]:3}")
}

is_own() {
  local d
  for d in $BB_OVERLAYS; do [[ $1 == "$d"/* ]] && return 0; done
  return 1
}

# Runs "$@" in the sandbox, killed at the Nth call of SYSCALL. strace dies
# of its tracee's signal, so 137 says the kill point was reached.
killed_at() {
  local syscall=$1 n=$2 status
  shift 2
  bb_exec strace -f -qq -o /dev/null -e "inject=$syscall:signal=SIGKILL:when=$n" "$@" >/dev/null 2>&1 </dev/null
  status=$?
  ((status == 137)) || violation "$1 $2, $syscall #$n: not killed (exit status $status)"
  KILL_POINTS=$((KILL_POINTS + 1))
}

# Key pairs are whole: each certificate and key parses, the key is 0600,
# and they belong together (when $2 is "match"). One sandbox entry checks
# every pair named after $3, with one openssl run per file.
check_pairs() {
  local dir=$1 want=$2 where=$3 problem
  shift 3
  while IFS= read -r problem; do violation "$where: $problem"; done < <(bb_exec bash -c '
    dir=$1 want=$2
    shift 2
    for base; do
      crt=$dir/$base.crt key=$dir/$base.key
      crt_pub=$(openssl x509 -noout -pubkey -in "$crt" 2>/dev/null) || echo "$base.crt is not a whole certificate"
      key_pub=$(openssl pkey -pubout -in "$key" 2>/dev/null) || echo "$base.key is not a whole key"
      [[ $(stat -c %a "$key") == 600 ]] || echo "$base.key is not 0600"
      if [[ $want == match && $crt_pub != "$key_pub" ]]; then
        echo "$base.key does not belong to $base.crt"
      fi
    done' check "$dir" "$want" "$@" 2>/dev/null)
}

# --- fenlo rotate ------------------------------------------------------------
bb_init
ps_start
ps_due_pairs
find_kill_points fenlo rotate
ps_restore_pairs
for point in "${POINTS[@]}"; do
  read -r syscall n <<<"$point"
  killed_at "$syscall" "$n" fenlo rotate
  check_pairs /etc/fenlo/tls any "rotate, $syscall #$n" host client
  bb_run fenlo rotate
  [[ $(bb_status) == 0 ]] || violation "rotate, $syscall #$n: the next run failed: $(bb_stderr | tail -n 1)"
  check_pairs /etc/fenlo/tls match "rotate, $syscall #$n, next run" host client
  ps_restore_pairs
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
for point in "${POINTS[@]}"; do
  read -r syscall n <<<"$point"
  bb_sh "printf '%s\n' '$old' >/etc/fenlo/fenlo.yaml"
  killed_at "$syscall" "$n" "${set_args[@]}"
  got=$(cat "$(bb_upper /etc)/fenlo/fenlo.yaml")
  [[ $got == "$old" || $got == "$new" ]] || violation "config set, $syscall #$n: fenlo.yaml is neither old nor new"
  bb_run "${set_args[@]}"
  [[ $(bb_status) == 0 && $(cat "$(bb_upper /etc)/fenlo/fenlo.yaml") == "$new" ]] ||
    violation "config set, $syscall #$n: the next run did not land"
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
for point in "${POINTS[@]}"; do
  read -r syscall n <<<"$point"
  bb_sh 'rm -rf /etc/fenlo && cp -a /root/fenlo.orig /etc/fenlo'
  killed_at "$syscall" "$n" fenlo join --token T --role laptop
  grep -q '^role: laptop$' "$(bb_upper /etc)/fenlo/fenlo.yaml" || violation "join, $syscall #$n: fenlo.yaml lost its role"
  check_pairs /etc/fenlo/tls any "join, $syscall #$n" host client
  bb_run fenlo join --token T --role laptop
  [[ $(bb_status) == 0 ]] || violation "join, $syscall #$n: the next run failed: $(bb_stderr | tail -n 1)"
  check_pairs /etc/fenlo/tls match "join, $syscall #$n, next run" host client
done
ds_stop
join_points=$((KILL_POINTS - rotate_points - set_points))

# --- fenlo-agentd's trust stage (one cycle's worker) -------------------------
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
trust_points=$((KILL_POINTS - rotate_points - set_points - join_points))


# --- fenlo join from nothing, then fenlo leave -------------------------------
# --- fenlo leave after an enrolment and the repository ------------------------
# Both on a machine with files of its user's own beside the fleet's. After a
# kill of join, leave must take away everything the killed run put in place
# (the record is written before each change); after a kill of leave, no
# unit's file is gone while the unit is still enabled, the configuration is
# gone only once nothing else of the fleet is, and the next leave finishes.
# Either way nothing of the fleet is left and nothing of the user's is lost.
# A machine's state is the overlays' upper directories and the stand-in
# service manager's, saved and put back whole between runs.
fleet_paths="/usr/local/share/ca-certificates/fenlo-root-ca.crt /usr/local/share/ca-certificates/fenlo-web-root-ca.crt
  /etc/systemd/system/fenlo-resolved.service /etc/apt/sources.list.d/fenloarch.list /etc/apt/keyrings/fenloarch.asc
  /etc/nebula/ca.crt /etc/nebula/host.crt /etc/nebula/host.key /etc/nebula/config.yml
  /var/ossec/etc/client.keys /var/ossec/etc/ossec.conf
  /etc/fenlo/tls/host.key /etc/fenlo/tls/host.crt /etc/fenlo/tls/client.key /etc/fenlo/tls/client.crt
  /var/lib/fenlo/identity.json /var/lib/fenlo/owned.json /var/lib/fenlo/fenlo-root-ca.pem
  /var/lib/fenlo/fenlo-web-root-ca.pem /etc/fenlo/fenlo.yaml"
fleet_paths=$(echo $fleet_paths)  # one line, for the sandbox's command lines
left() { bb_sh "for f in $fleet_paths; do [ -e \$f ] && echo \$f; done; true"; }
save_machine() { rm -rf "$BB_DIR/saved.$1" && mkdir "$BB_DIR/saved.$1" && cp -a "$BB_DIR/upper" "$BB_DIR/systemd" "$BB_DIR/saved.$1/"; }
load_machine() {
  rm -rf "$BB_DIR/upper" "$BB_DIR/systemd" && cp -a "$BB_DIR/saved.$1/upper" "$BB_DIR/saved.$1/systemd" "$BB_DIR/"
}
# After the last leave: nothing of the fleet, the user's files as they were,
# no unit the agent enabled or started.
check_left_clean() {
  [[ $(left) == "" ]] || violation "$1: the fleet's $(left | tr '\n' ' ')left"
  [[ $(bb_sh 'cat /etc/resolv.conf /etc/nebula/extra.yml') == "nameserver 192.0.2.53"$'\n'"mine" ]] ||
    violation "$1: the user's resolv.conf or Nebula file changed"
  [[ $(bb_systemd enabled) == "" && $(bb_systemd active) == systemd-resolved.service ]] ||
    violation "$1: units left enabled ($(bb_systemd enabled | tr '\n' ' ')) or running ($(bb_systemd active | tr '\n' ' '))"
}
bb_init
for tool in update-ca-certificates apt-get; do bb_fake "$tool" 'exit 0'; done
bb_fake pacman 'exit 1'
bb_fake_systemd systemd-resolved.service
echo nebula-fenlo.service >"$BB_DIR/systemd/loaded"
ds_registry_key
ds_start 127.0.1.88 T "${DS_REGISTRY_FILES[@]}"
bb_sh 'rm -rf /etc/fenlo /var/lib/fenlo /etc/nebula && echo 0123456789abcdef0123456789abcdef >/etc/machine-id &&
  mkdir -p /etc/nebula && echo mine >/etc/nebula/extra.yml && rm -f /etc/resolv.conf &&
  echo "nameserver 192.0.2.53" >/etc/resolv.conf'
save_machine clean
find_kill_points fenlo join --token T --role laptop
for point in "${POINTS[@]}"; do
  read -r syscall n <<<"$point"
  load_machine clean
  killed_at "$syscall" "$n" fenlo join --token T --role laptop
  bb_run fenlo leave --yes
  [[ $(bb_status) == 0 ]] || violation "join then leave, $syscall #$n: leave failed: $(bb_stdout | grep '✗' | head -n 3)"
  check_left_clean "join then leave, $syscall #$n"
done
join_leave_points=$((KILL_POINTS - rotate_points - set_points - join_points - trust_points))

load_machine clean
bb_run fenlo join --token T --role laptop
[[ $(bb_status) == 0 ]] || violation "leave: the enrolment failed: $(bb_stderr)"
bb_run fenlo setup-repo
[[ $(bb_status) == 0 ]] || violation "leave: setup-repo failed: $(bb_stdout)"
# What the resolver unit's start does to resolv.conf.
bb_sh 'ln -sf /run/systemd/resolve/stub-resolv.conf /etc/resolv.conf'
save_machine enrolled
find_kill_points fenlo leave --yes
for point in "${POINTS[@]}"; do
  read -r syscall n <<<"$point"
  load_machine enrolled
  : >"$BB_DIR/calls"
  killed_at "$syscall" "$n" fenlo leave --yes
  still=$(left)
  if ! grep -q /fenlo-resolved.service <<<"$still" && bb_systemd enabled | grep -qx fenlo-resolved.service; then
    violation "leave, $syscall #$n: the resolver unit's file went while the unit is enabled"
  fi
  if ! grep -q /etc/fenlo/fenlo.yaml <<<"$still" && [[ $still != "" ]]; then
    violation "leave, $syscall #$n: the configuration went while fleet files remain"
  fi
  bb_run fenlo leave --yes
  [[ $(bb_status) == 0 ]] || violation "leave, $syscall #$n: the next run failed: $(bb_stdout | grep '✗' | head -n 3)"
  check_left_clean "leave, $syscall #$n"
  bb_calls update-ca-certificates | grep -q . || violation "leave, $syscall #$n: the trust store was never refreshed"
done
ds_stop
leave_points=$((KILL_POINTS - rotate_points - set_points - join_points - trust_points - join_leave_points))

# --- fenlo setup-repo (pacman, then apt) -------------------------------------
# Killed the same way at every write, fsync, rename and unlink on its files.
# After a kill pacman.conf is the old or the new text, the apt keyring is
# missing or a key gpg reads, the list missing or its one line; the next run
# configures the repository.
repo_before=$KILL_POINTS
bb_init
ds_registry_key
ds_start 127.0.1.87 unused-token "${DS_REGISTRY_FILES[@]}"
mkdir -m 700 "$BB_DIR/gnupg-check"
bb_fake pacman 'exit 0'
bb_fake pacman-key 'exit 0'
conf_old='[options]
HoldPkg = pacman'
reset_pacman() { bb_sh "rm -rf /var/lib/fenlo && printf '%s\n' '$conf_old' >/etc/pacman.conf"; }
reset_pacman
bb_run fenlo setup-repo
conf_new=$(cat "$(bb_upper /etc)/pacman.conf")
[[ $conf_new == "$conf_old"*"[fenloarch]"* ]] || violation "setup-repo, pacman: the undisturbed run added no section"
reset_pacman
find_kill_points fenlo setup-repo
for point in "${POINTS[@]}"; do
  read -r syscall n <<<"$point"
  reset_pacman
  killed_at "$syscall" "$n" fenlo setup-repo
  got=$(cat "$(bb_upper /etc)/pacman.conf")
  [[ $got == "$conf_old" || $got == "$conf_new" ]] || violation "setup-repo, pacman, $syscall #$n: pacman.conf is neither old nor new"
  bb_run fenlo setup-repo
  [[ $(bb_status) == 0 && $(cat "$(bb_upper /etc)/pacman.conf") == "$conf_new" ]] ||
    violation "setup-repo, pacman, $syscall #$n: the next run did not land: $(bb_stdout)"
done

rm "$BB_DIR/fakebin/pacman"
bb_fake apt-get 'exit 0'
line='deb [signed-by=/etc/apt/keyrings/fenloarch.asc] https://pkg.fenlo.dev/api/packages/fenlo/debian bookworm main'
reset_apt() { bb_sh 'rm -f /etc/apt/keyrings/fenloarch.asc /etc/apt/sources.list.d/fenloarch.list'; }
# Each file is missing or whole; with "done", both are in place.
check_apt() {
  local etc where=$1 want=${2:-}
  etc=$(bb_upper /etc)
  if [[ -e $etc/apt/keyrings/fenloarch.asc || $want == done ]]; then
    GNUPGHOME=$BB_DIR/gnupg-check gpg --batch --show-keys "$etc/apt/keyrings/fenloarch.asc" >/dev/null 2>&1 ||
      violation "$where: the keyring holds no key"
  fi
  if [[ -e $etc/apt/sources.list.d/fenloarch.list || $want == done ]]; then
    [[ $(cat "$etc/apt/sources.list.d/fenloarch.list" 2>&1) == "$line" ]] || violation "$where: the list is not its line"
  fi
}
reset_apt
find_kill_points fenlo setup-repo
for point in "${POINTS[@]}"; do
  read -r syscall n <<<"$point"
  reset_apt
  killed_at "$syscall" "$n" fenlo setup-repo
  check_apt "setup-repo, apt, $syscall #$n"
  bb_run fenlo setup-repo
  [[ $(bb_status) == 0 ]] || violation "setup-repo, apt, $syscall #$n: the next run failed: $(bb_stdout)"
  check_apt "setup-repo, apt, $syscall #$n, next run" done
done
ds_stop
repo_points=$((KILL_POINTS - repo_before))

echo "kill points: rotate $rotate_points, config set $set_points, join $join_points, trust $trust_points," \
  "join then leave $join_leave_points, leave $leave_points, setup-repo $repo_points; violations: $VIOLATIONS"
if ((VIOLATIONS == 0 && KILL_POINTS > 0)); then bb_pass "no violation at $KILL_POINTS kill points"; else bb_fail "$VIOLATIONS violations"; fi
bb_done
