# Crash injection's helpers, shared by the crash_*_test.sh cases: a
# program is killed (SIGKILL, through strace's fault injection) at each
# write, fsync, rename and unlink it makes on the agent's files, one kill
# point per run. Those calls are picked from a
# trace of an undisturbed run: the ones on paths under the sandbox's
# overlaid directories, so writes to sockets, pipes and terminals, which
# leave nothing on disk, are no kill points. (strace -P cannot pick them:
# key pairs are staged under temporary names that differ from run to run.)
# Source after harness.sh.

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

# Ends a case: it passes when kill points were reached and none broke a rule.
crash_done() {
  if ((VIOLATIONS == 0 && KILL_POINTS > 0)); then bb_pass "no violation at $KILL_POINTS kill points"; else bb_fail "$VIOLATIONS violations"; fi
  bb_done
}
