#!/usr/bin/env bash
# clang-tidy over every module and program source (not the tests), any
# finding an error (.clang-tidy), with the compile commands of a clang tree
# configured as scripts/build.sh --sanitize configures build-asan, with
# FENLO_UNITY=ON. clang-tidy needs the commands, not the objects, so the tree
# is only configured, never built, and scripts/test.sh can run this beside
# its builds.
#
# One run per batch of a target's sources, as CI compiles them: the library
# headers (CLI11, nlohmann JSON) are parsed and walked once per batch, not
# once per source. The static analyzer explores paths only through
# functions written in the main file, and in a CMake batch the main file is
# a list of #include lines; so the batch's sources are written out one after
# the other into one file (build-lint/lint/), each behind a #line that
# keeps reports at its own file and line. A source kept out of the batches
# is linted as it is.
# The tree loads no precompiled header: clang-tidy walks every declaration
# such a header holds, and measured per source that costs more than parsing
# the headers the source includes.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

# Every system call is wrapped once, in internal/sys/syscalls.cc (and
# fd.cc for close): a raw call of one anywhere else in the modules and
# programs (tests aside) fails here, with its lines. Comments and string
# literals are left out. open, read and write are also this code's member
# names, so unqualified they count only with two arguments or more, as the
# system calls take them, and close only with a plain name or number.
syscalls='openat|pipe|pipe2|eventfd|signalfd|socket|sendto|poll|ppoll|flock|fsync|fcntl|stat|lstat|fstat'
syscalls+='|access|mkdir|rmdir|unlink|rename|chmod|fchmod|chown|readlink|symlink|getrandom|nanosleep|clock_nanosleep'
syscalls+='|usleep|gethostname|kill|waitpid|raise|signal|sigaction|syscall|madvise|sysconf|getpid|geteuid|getegid'
raw=$(grep -rnE --include='*.cc' --include='*.h' "\b($syscalls|open|read|write|close)\(" internal cmd |
  grep -vE '^[^:]*_test\.(cc|h):|^internal/sys/(syscalls|fd)\.cc:' |
  syscalls=$syscalls awk '
    # The number of arguments of the call whose "(" is at position at.
    function arguments(code, at,   depth, n, i, c) {
      depth = 0; n = 0
      for (i = at; i <= length(code); i++) {
        c = substr(code, i, 1)
        if (c == "(" || c == "[" || c == "{") depth++
        else if (c == ")" || c == "]" || c == "}") { if (--depth == 0) return n }
        else if (depth == 1 && n == 0 && c !~ /[ \t]/) n = 1
        else if (depth == 1 && c == ",") n++
      }
      return n
    }
    {
      code = $0
      sub(/^[^:]*:[0-9]+:/, "", code)
      gsub(/"([^"\\]|\\.)*"/, "\"\"", code)
      sub(/\/\/.*/, "", code)
      lead = "(^|[^A-Za-z0-9_.>:])"
      if (code ~ lead "(::)?(" ENVIRON["syscalls"] ")[(]" || code ~ lead "::(open|read|write|close)[(]" ||
          code ~ lead "close[(] *([A-Za-z_][A-Za-z0-9_]*|[0-9]+) *[)]") { print; next }
      rest = code
      while (match(rest, lead "(open|read|write)[(]")) {
        if (arguments(rest, RSTART + RLENGTH - 1) >= 2) { print; next }
        rest = substr(rest, RSTART + RLENGTH)
      }
    }' || true)
if [[ -n $raw ]]; then
  echo "raw system calls outside internal/sys/syscalls.cc (use its wrappers there):" >&2
  echo "$raw" >&2
  exit 1
fi

build=$(realpath -m "${FENLO_LINT_BUILD_DIR:-build-lint}")
CXX=clang++-14 CC=clang-14 cmake -S . -B "$build" -G Ninja -DFENLO_SANITIZE=ON -DFENLO_FUZZ=ON -DFENLO_PCH=OFF \
  -DFENLO_UNITY=ON -DFENLO_TESTS=OFF >/dev/null

# The batches of the modules and programs, and any of their sources kept
# out of a batch; the fuzz targets' sources are not linted.
units=$(jq -r '.[].file' "$build/compile_commands.json" |
  grep -E "^($build/(internal|cmd)/.*/Unity/|$root/(internal|cmd)/)" | sort -u)

# Each batch as one source: .../fenlo_cli.dir/Unity/unity_0_cxx.cxx becomes
# lint/fenlo_cli_0.cc, with the batch's compile command.
lint=$build/lint
rm -rf "$lint" && mkdir -p "$lint"
for unit in $units; do
  source=$unit
  if [[ $unit == */Unity/* ]]; then
    source=$lint/$(basename "$(dirname "$(dirname "$unit")")" .dir)_$(grep -oP 'unity_\K[0-9]+' <<<"$unit").cc
    for file in $(grep -oP '^#include "\K[^"]+' "$unit"); do
      printf '#line 1 "%s"\n' "$file"
      cat "$file"
      echo
    done >"$source"
  fi
  printf '%s\t%s\n' "$unit" "$source"
done >"$lint/sources"
jq --rawfile sources "$lint/sources" '
  ($sources | split("\n") | map(select(length > 0) | split("\t") | {key: .[0], value: .[1]}) | from_entries) as $of
  | [.[] | $of[.file] as $source | select($source) | .command |= sub("-c [^ ]+$"; "-c " + $source) | .file = $source]' \
  "$build/compile_commands.json" >"$lint/compile_commands.json"

# Where each source starts in its batch: "BATCH LINE SOURCE", LINE being
# that of the #line just before the source's first line.
for batch in "$lint"/*.cc; do
  grep -n '^#line 1 "' "$batch" | sed -E "s|^([0-9]+):#line 1 \"(.*)\"$|$batch \1 \2|"
done >"$lint/starts"

# clang-tidy names a batch's line; this names the source's own.
to_sources() {
  awk -v starts="$lint/starts" '
    BEGIN {
      while ((getline entry < starts) > 0) {
        split(entry, f, " ")
        n[f[1]]++
        first[f[1], n[f[1]]] = f[2] + 1
        source[f[1], n[f[1]]] = f[3]
      }
    }
    {
      split($0, part, ":")
      if (part[1] in n && part[2] ~ /^[0-9]+$/) {
        for (i = n[part[1]]; i > 1 && first[part[1], i] > part[2]; i--) {}
        sub(/^[^:]+:[0-9]+/, source[part[1], i] ":" (part[2] - first[part[1], i] + 1))
      }
      print
    }'
}

# The static analyzer runs in its shallow mode, which inlines only small
# callees into the paths it explores: the deep mode followed every CLI11,
# JSON and fmt template a call reaches and cost three quarters of the lint
# (cli's batch: 76 s against 9), for checks of our own functions that the
# shallow mode runs too. clang-tidy's own option for the analyzer's settings
# does not reach this one, so it goes on the compiler's command line.
analyzer=(--extra-arg=-Xclang --extra-arg=-analyzer-config --extra-arg=-Xclang --extra-arg=mode=shallow)

# One clang-tidy per process, the largest sources first: they differ by a
# factor of ten in cost, so the last one running alone is as short as it
# can be.
jq -r '.[].file' "$lint/compile_commands.json" | xargs ls -S |
  xargs -n 1 -P "$(nproc)" clang-tidy-14 -p "$lint" --config-file=.clang-tidy --quiet --warnings-as-errors='*' \
    --header-filter="^$root/(internal|cmd)/" "${analyzer[@]}" | to_sources
