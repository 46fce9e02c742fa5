#!/bin/bash
# The completion scripts of `fenlo completion`: bash's is sourced and its
# function called as bash would call it; zsh's and fish's must at least
# parse. Then `fenlo help`. Needs no sandbox: nothing is written.
source "$(dirname "$0")/harness.sh"
fenlo=$FENLO_BUILD_DIR/cmd/fenlo/fenlo

script=$(mktemp)
on_exit rm -f "$script"
"$fenlo" completion bash >"$script"
source "$script"

# complete_words LINE: COMPREPLY for the command line LINE, with the cursor
# at its end, split the way bash splits it by default (so "=" is a word of
# its own), as one sorted space-separated line.
complete_words() {
  local line=$1 word
  COMP_WORDS=()
  # Bash's default COMP_WORDBREAKS makes "=" a word of its own.
  for word in $(sed 's/=/ = /g' <<<"$line"); do COMP_WORDS+=("$word"); done
  [[ $line == *' ' || $line == *= ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _fenlo fenlo "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | sort | xargs
}

while IFS='|' read -r line want; do
  assert_eq "$(complete_words "$line")" "$want" "bash: '$line'"
done <<'CASES'
fenlo |completion config doctor help join leave rotate setup-repo status version
fenlo s|setup-repo status
fenlo config |get set
fenlo join --|--config --help --role --token --token-file
fenlo join --role |cabinet laptop server
fenlo join --role l|laptop
fenlo join --role=c|cabinet
fenlo join --token x --r|--role
fenlo join --token config |
fenlo version -|--help --short -h
fenlo leave --|--config --help --yes
fenlo l|leave
fenlo d|doctor
fenlo doctor --|--help --json
fenlo config set tel|telemetry.journal_max_age= telemetry.level= telemetry.loki_push= telemetry.prometheus_remote_write=
fenlo config set telemetry.level=|full metrics off system
fenlo config set telemetry.level=s|system
fenlo config set role=laptop update.enabled=|false true
fenlo config --config /tmp/x set rol|role=
fenlo completion |bash fish zsh
fenlo completion bash |
fenlo help |completion config doctor help join leave rotate setup-repo status version
fenlo help config |get set
CASES

# A path flag offers files.
dir=$(mktemp -d)
touch "$dir/token.txt"
assert_eq "$(complete_words "fenlo join --token-file $dir/tok")" "$dir/token.txt" "bash: --token-file offers files"
rm -rf "$dir"

"$fenlo" completion zsh >"$script"
if command -v zsh >/dev/null; then
  zsh -n "$script" && bb_pass "zsh script parses" || bb_fail "zsh script parses"
fi
assert_contains "$(head -n 1 "$script")" "#compdef fenlo" "zsh script names its command"
"$fenlo" completion fish >"$script"
if command -v fish >/dev/null; then
  fish --no-execute "$script" && bb_pass "fish script parses" || bb_fail "fish script parses"
fi
assert_contains "$(cat "$script")" "complete -c fenlo -n '__fish_seen_subcommand_from join' -l role -xa 'server cabinet laptop'" \
  "fish: roles after --role"

"$fenlo" completion ksh >/dev/null 2>"$script"
assert_eq "$?" "1" "unknown shell: exit 1"
assert_eq "$(tail -n 1 "$script")" 'unknown shell "ksh"; must be one of [bash zsh fish]' "unknown shell: the error"

# The manual page is written by hand: every command and flag of the tree
# must be in it.
man_source=$(dirname "$0")/../../packaging/man/fenlo.1.scd
missing=''
check_man() {
  local path=$1 word
  for word in $(_fenlo_subcommands "$path") $(_fenlo_flags "$path"); do
    [[ $word == -h || $word == --help ]] && continue
    grep -q -- "\*$word\*" "$man_source" || missing+=" $word"
  done
  for word in $(_fenlo_subcommands "$path"); do check_man "${path:+$path }$word"; done
}
check_man ''
assert_eq "$missing" "" "fenlo(1) names every command and flag"

# help COMMAND is COMMAND --help; help alone is the root's.
assert_eq "$("$fenlo" help config set)" "$("$fenlo" config set --help)" "help config set"
assert_eq "$("$fenlo" help)" "$("$fenlo" --help)" "help alone"
"$fenlo" help nope >/dev/null 2>"$script"
assert_eq "$?" "1" "help of an unknown command: exit 1"
assert_eq "$(tail -n 1 "$script")" 'unknown command "nope" for "fenlo help"' "help of an unknown command: the error"
bb_done
