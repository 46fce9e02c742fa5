#!/bin/bash
# fenlo setup-repo and the daemon's repository stage against the loopback
# package registry: a real key made by gpg served over HTTPS under the
# registry's name, real gpg checking what was stored, recording stand-ins
# for pacman, pacman-key and apt-get.
source "$(dirname "$0")/harness.sh"
apt_check="apt-get update --error-on=any -o Dir::Etc::sourcelist=/etc/apt/sources.list.d/fenloarch.list -o Dir::Etc::sourceparts=- -o APT::Get::List-Cleanup=0"
source "$(dirname "$0")/devserver.sh"
source "$(dirname "$0")/agentd.sh"

# Only the sandbox's stand-ins and this build's programs, plus gpg: the
# machine's own apt-get must not be found unless a case fakes it.
bb_gpg_only_path() {
  mkdir -p "$BB_DIR/tools"
  ln -sf "$(command -v gpg)" "$BB_DIR/tools/gpg"
  SANDBOX_PATH="$BB_DIR/fakebin:$BB_PROGRAMS:$BB_DIR/tools"
}
setup_repo() { bb_run env PATH="$SANDBOX_PATH" TMPDIR="$BB_DIR/tmp" fenlo setup-repo; }
# A second server in one sandbox: its CA has the first one's name, so the
# system roots go back to the machine's before the new CA is added.
fresh_server() {
  local address=$1
  shift
  rm -f "$(bb_upper /etc)/ssl/certs/ca-certificates.crt"
  ds_start "$address" unused-token "$@"
}

section="
# Fenloarch — Fenlo fleet tools (managed by fenlo-agent; token-less, public read)
[fenloarch]
SigLevel = Required
Server = https://pkg.fenlo.dev/api/packages/fenlo/arch/\$repo/\$arch"

# A second real key, for a swap by another user.
other_key() {
  mkdir -p "$BB_DIR/other" && chmod 700 "$BB_DIR/other"
  GNUPGHOME=$BB_DIR/other gpg --batch --quiet --passphrase '' \
    --quick-gen-key 'Someone Else <other@fenlo.test>' ed25519 sign never 2>/dev/null
  GNUPGHOME=$BB_DIR/other gpg --batch --armor --export >"$BB_DIR/other.key"
  GNUPGHOME=$BB_DIR/other gpgconf --kill gpg-agent
}

# pacman: the key is added and locally signed, then the section appended.
# TMPDIR is a directory another user owns, and pacman-key --add, once it has
# read the key, finds it swapped for another: neither changes what is signed.
bb_init
bb_gpg_only_path
mkdir -p "$BB_DIR/tmp"
chown nobody "$BB_DIR/tmp"
other_key
ds_registry_key
ds_start 127.0.1.104 unused-token "${DS_REGISTRY_FILES[@]}"
bb_fake pacman 'exit 0'
bb_fake pacman-key '[[ $1 == --list-keys ]] && exit 2
if [[ $1 == --add ]]; then
  /bin/cp "$2" "$BB_DIR/added.key"; /usr/bin/stat -c "%a %U" "${2%/*}" >"$BB_DIR/staging"; /bin/cp "$BB_DIR/other.key" "$2"
fi; exit 0'
bb_sh 'printf "[options]\nHoldPkg = pacman" >/etc/pacman.conf'
setup_repo
assert_eq "$(bb_status)" "0" "pacman: exit 0"
assert_eq "$(bb_stdout)" "
fenlo setup-repo
  ✓ repo + signing key configured (block_changed=true source_added=false key_imported=true)" "pacman: output"
assert_eq "$(cat "$(bb_upper /etc)/pacman.conf")" "[options]
HoldPkg = pacman
$section" "pacman: section appended after one line feed"
assert_eq "$(tail -c 1 "$(bb_upper /etc)/pacman.conf" | od -An -c | tr -d ' ')" '\n' "pacman: file ends with a line feed"
if [[ "$(bb_calls pacman-key)" =~ ^pacman-key\ --list-keys\ $DS_KEY_FPR$'\n'pacman-key\ --add\ /var/lib/fenlo/repo-keys/fenloarch-[0-9]+\.key$'\n'pacman-key\ --lsign-key\ $DS_KEY_FPR$ ]]; then
  bb_pass "pacman: key looked for, added from the private directory, then signed by the served key's fingerprint"
else
  bb_fail "pacman: pacman-key calls were: $(bb_calls pacman-key)"
fi
assert_eq "$(cmp "$BB_DIR/added.key" "$DS_DIR/registry.key" && echo same)" "same" "pacman: the served key was added"
assert_eq "$(cat "$BB_DIR/staging")" "700 root" "pacman: the key was staged in a directory only root can enter"
assert_eq "$(ls -A "$(bb_upper /var)/lib/fenlo/repo-keys")" "" "pacman: no staged key left"
record=$(bb_upper /var)/lib/fenlo/owned.json
assert_eq "$(jq -r '.entries[] | "\(.kind) \(.target) \(.pending // "confirmed")"' "$record")" \
  "key $DS_KEY_FPR confirmed
section /etc/pacman.conf confirmed" "pacman: the key and the section recorded"
assert_eq "$(jq -r '.entries[1].written' "$record")" "
$section" "pacman: the section recorded as the exact text appended"
assert_eq "$(ls -A "$BB_DIR/tmp")" "" "pacman: nothing in TMPDIR"
assert_eq "$(ls -A "$(bb_upper /etc)" | grep tmp)" "" "pacman: no temporary configuration left"
: >"$BB_DIR/calls"
setup_repo
assert_eq "$(bb_stdout)" "
fenlo setup-repo
  ✓ already configured (block_changed=false source_added=false key_imported=false)" "pacman: second run"
assert_eq "$(bb_calls)" "" "pacman: second run runs nothing"
ds_stop
assert_eq "$(grep -c repository.key "$DS_DIR/requests")" "1" "pacman: one key download in two runs"

# pacman.conf is edited without losing anything: (a) an edit made during the
# key's import stays; (b) a symbolic link stays a link, its target gets the
# section and keeps its mode; (c) a section declared with a comment or in an
# included file counts; (d) the new file is flushed before its rename.
bb_init
bb_gpg_only_path
ds_registry_key
ds_start 127.0.1.95 unused-token "${DS_REGISTRY_FILES[@]}"
bb_fake pacman 'exit 0'
bb_fake pacman-key '[[ $1 == --add ]] && printf "[core]\nInclude = /etc/pacman.d/mirrorlist\n" >>/etc/pacman.d/real.conf; exit 0'
bb_sh 'mkdir -p /etc/pacman.d && echo "Server = https://mirror/\$repo" >/etc/pacman.d/mirrorlist &&
  printf "[options]\n" >/etc/pacman.d/real.conf && chmod 600 /etc/pacman.d/real.conf &&
  rm -f /etc/pacman.conf && ln -s pacman.d/real.conf /etc/pacman.conf'
bb_exec strace -f -qq -y -o "$BB_DIR/trace" -e trace=fsync,rename env PATH="$SANDBOX_PATH" fenlo setup-repo \
  >"$BB_DIR/stdout" 2>"$BB_DIR/stderr" </dev/null
assert_contains "$(bb_stdout)" "✓ repo + signing key configured" "pacman.conf: configured"
etc=$(bb_upper /etc)
assert_eq "$(readlink "$etc/pacman.conf")" "pacman.d/real.conf" "(b) pacman.conf is still the link"
assert_mode "$etc/pacman.d/real.conf" 600 "(b) its target keeps its mode"
assert_eq "$(cat "$etc/pacman.d/real.conf")" "[options]
[core]
Include = /etc/pacman.d/mirrorlist
$section" "(a) the edit made during the key's import stays, the section after it"
tmp_fd=$(grep -E 'fsync\([0-9]+</etc/pacman\.d/real\.conf\.tmp' "$BB_DIR/trace" | head -n 1)
renamed=$(grep -E 'rename\("/etc/pacman\.d/real\.conf\.tmp[0-9]*", "/etc/pacman\.d/real\.conf"\)' "$BB_DIR/trace")
if [[ -n $tmp_fd && -n $renamed ]] && (($(grep -nF -- "$tmp_fd" "$BB_DIR/trace" | cut -d: -f1) < $(grep -nF -- "$renamed" "$BB_DIR/trace" | cut -d: -f1))); then
  bb_pass "(d) the new file is flushed before its rename"
else
  bb_fail "(d) no fsync of the new file before its rename: $(grep real.conf "$BB_DIR/trace")"
fi
for conf in '[options]\n[fenloarch]  # added by hand\nServer = https://x\n' \
  '[options]\nInclude = /etc/pacman.d/*.conf\n'; do
  bb_sh "rm -f /etc/pacman.conf && printf '$conf' >/etc/pacman.conf && printf '[fenloarch]\nServer = https://x\n' >/etc/pacman.d/fleet.conf"
  : >"$BB_DIR/calls"
  setup_repo
  assert_eq "$(bb_status) $(bb_stdout | sed -n 3p)" \
    "0   ✓ already configured (block_changed=false source_added=false key_imported=false)" "(c) already declared: $conf"
  assert_eq "$(bb_calls)" "" "(c) nothing run: $conf"
  assert_eq "$(cat "$etc/pacman.conf")" "$(printf "$conf")" "(c) pacman.conf unchanged: $conf"
done
ds_stop

# pacman: a key that cannot be imported configures nothing: the cross, exit 1.
# So does a staging directory another user owns.
bb_init
bb_gpg_only_path
ds_start 127.0.1.95 unused-token
bb_fake pacman 'exit 0'
bb_fake pacman-key 'exit 0'
bb_sh 'printf "[options]\n" >/etc/pacman.conf'
setup_repo
assert_eq "$(bb_status)" "1" "pacman, no key: exit 1"
assert_eq "$(bb_stdout)" "
fenlo setup-repo
  ✗ repo not added; key import failed: fetch key from https://pkg.fenlo.dev/api/packages/fenlo/arch/repository.key: status 404 (block_changed=false source_added=false key_imported=false)" \
  "pacman, no key: output"
assert_eq "$(bb_stderr | tail -n 1)" "repo not added; key import failed: fetch key from https://pkg.fenlo.dev/api/packages/fenlo/arch/repository.key: status 404" \
  "pacman, no key: the error"
assert_eq "$(ls -A "$(bb_upper /var)")" "" "pacman, no key: nothing staged"
assert_eq "$(cat "$(bb_upper /etc)/pacman.conf")" "[options]" "pacman, no key: pacman.conf unchanged"
ds_stop
ds_registry_key
fresh_server 127.0.1.95 "${DS_REGISTRY_FILES[@]}"
bb_sh 'mkdir -p /var/lib/fenlo/repo-keys && chown nobody /var/lib/fenlo/repo-keys'
setup_repo
assert_eq "$(bb_status) $(bb_stdout | sed -n 3p)" \
  "1   ✗ repo not added; key import failed: private dir /var/lib/fenlo/repo-keys: owned by another user (block_changed=false source_added=false key_imported=false)" \
  "pacman, foreign staging directory: refused"
assert_eq "$(bb_calls)" "" "pacman, foreign staging directory: nothing run"
ds_stop

# apt: the keyring holds the served bytes, then the source line is written.
bb_init
bb_gpg_only_path
ds_registry_key
ds_start 127.0.1.92 unused-token "${DS_REGISTRY_FILES[@]}"
bb_fake apt-get 'exit 0'
setup_repo
assert_eq "$(bb_stdout)" "
fenlo setup-repo
  ✓ source + signing key configured (block_changed=false source_added=true key_imported=true)" "apt: output"
etc=$(bb_upper /etc)
assert_eq "$(cmp "$etc/apt/keyrings/fenloarch.asc" "$DS_DIR/registry.key" && echo same)" "same" "apt: keyring bytes as served"
assert_eq "$(cat "$etc/apt/sources.list.d/fenloarch.list")" \
  "deb [signed-by=/etc/apt/keyrings/fenloarch.asc] https://pkg.fenlo.dev/api/packages/fenlo/debian bookworm main" \
  "apt: the source line"
assert_mode "$etc/apt/sources.list.d/fenloarch.list" 644 "apt: source list mode"
assert_eq "$(jq -r '.entries[] | "\(.kind) \(.target) \(.pending // "confirmed")"' "$(bb_upper /var)/lib/fenlo/owned.json")" \
  "file /etc/apt/keyrings/fenloarch.asc confirmed
file /etc/apt/sources.list.d/fenloarch.list confirmed" "apt: both files recorded"
assert_eq "$(bb_calls)" "$apt_check
apt-get update" "apt: the fleet's source checked alone, then the machine's update"
setup_repo
assert_eq "$(bb_stdout)" "
fenlo setup-repo
  ✓ already configured (block_changed=false source_added=false key_imported=false)" "apt: second run"
ds_stop

# A registry that gives apt no Release: the source does not stay, so every
# other apt-get update on the machine still works; nothing is recorded.
bb_init
bb_gpg_only_path
ds_registry_key
ds_start 127.0.1.115 unused-token "${DS_REGISTRY_FILES[@]}"
bb_sh 'mkdir -p /etc/apt/sources.list.d && echo "deb http://deb.debian.org/debian bookworm main" >/etc/apt/sources.list.d/fenloarch.list'
bb_fake apt-get '[[ $* == *--error-on=any* ]] || exit 0
echo "E: The repository '"'"'https://pkg.fenlo.dev/api/packages/fenlo/debian bookworm Release'"'"' does not have a Release file."
exit 100'
setup_repo
assert_eq "$(bb_status)" "1" "no Release: exit 1"
assert_eq "$(bb_stdout)" "
fenlo setup-repo
  ✗ source not added; the repository failed apt's check: apt-get update of /etc/apt/sources.list.d/fenloarch.list: exit status 100 (E: The repository 'https://pkg.fenlo.dev/api/packages/fenlo/debian bookworm Release' does not have a Release file.) (block_changed=false source_added=false key_imported=false)" \
  "no Release: the cross and apt's words"
etc=$(bb_upper /etc)
assert_eq "$(cat "$etc/apt/sources.list.d/fenloarch.list")" "deb http://deb.debian.org/debian bookworm main" \
  "no Release: the list that was there is back"
assert_eq "$(ls "$etc/apt/keyrings" 2>/dev/null)" "" "no Release: no keyring left"
assert_eq "$(jq -r '.entries | length' "$(bb_upper /var)/lib/fenlo/owned.json")" "0" "no Release: nothing recorded"
assert_eq "$(bb_calls)" "$apt_check" "no Release: only the fleet's source was tried"
# The fleet's source passes, the machine's own update fails: the entry stays,
# the call succeeds, and the line is a cross.
bb_fake apt-get '[[ $* == *--error-on=any* ]] && exit 0
echo "E: The repository '"'"'http://other.example bookworm Release'"'"' does not have a Release file."; exit 100'
setup_repo
assert_eq "$(bb_status)" "0" "other source broken: exit 0"
assert_contains "$(bb_stdout)" "  ✗ source added; apt-get update failed: exit status 100" "other source broken: a cross"
assert_contains "$(cat "$etc/apt/sources.list.d/fenloarch.list")" "https://pkg.fenlo.dev/" "other source broken: the entry stays"
ds_stop

# A registry without keys: nothing is written, and the reason says why.
bb_init
bb_gpg_only_path
ds_start 127.0.1.93 unused-token
bb_fake apt-get 'exit 0'
setup_repo
assert_eq "$(bb_status)" "1" "failed key: exit 1"
assert_eq "$(bb_stdout)" "
fenlo setup-repo
  ✗ source not added; key download failed: fetch key from https://pkg.fenlo.dev/api/packages/fenlo/debian/repository.key: status 404 (block_changed=false source_added=false key_imported=false)" \
  "failed key: output"
assert_eq "$(ls "$(bb_upper /etc)/apt/sources.list.d" 2>/dev/null)" "" "failed key: no source written"
assert_eq "$(bb_calls)" "" "failed key: no update"

# Neither manager: the cross line, exit 0.
SANDBOX_PATH="$BB_DIR/fakebin:$BB_PROGRAMS"
rm -f "$BB_DIR/fakebin/apt-get"
setup_repo
assert_eq "$(bb_status)" "0" "neither: exit 0"
assert_eq "$(bb_stdout)" "
fenlo setup-repo
  ✗ neither pacman nor apt-get found" "neither: output"
ds_stop

# apt: what the registry serves is stored only if it is a public key: an
# HTML page is refused, 2.7 MB of Base64 and a real key behind 1.1 MB of
# padding are longer than a download may be, and nothing is written; a
# source whose keyring holds junk is not "already configured", and its
# keyring is repaired.
bb_init
bb_gpg_only_path
ds_registry_key
printf '<!DOCTYPE html>\n<html><body><h1>502 Bad Gateway</h1></body></html>\n' >"$BB_DIR/html.key"
head -c 2000000 /dev/urandom | base64 >"$BB_DIR/base64.key"
{ head -c 1153434 /dev/zero | tr '\0' '\n'; cat "$DS_DIR/registry.key"; } >"$BB_DIR/padded.key"
bb_fake apt-get 'exit 0'
for junk in html base64 padded; do
  fresh_server 127.0.1.93 --file "/api/packages/fenlo/debian/repository.key=$BB_DIR/$junk.key"
  setup_repo
  assert_eq "$(bb_status)" "1" "junk key ($junk): exit 1"
  if [[ $junk == html ]]; then
    refused="key refused: not an OpenPGP public key: "
  else
    refused="key download failed: fetch key from https://pkg.fenlo.dev/api/packages/fenlo/debian/repository.key: the answer is longer than 1048576 bytes"
  fi
  assert_contains "$(bb_stdout)" "  ✗ source not added; $refused" "junk key ($junk): refused"
  assert_eq "$(find "$(bb_upper /etc)" -name 'fenloarch*')" "" "junk key ($junk): nothing written"
  ds_stop
done
assert_eq "$(bb_calls)" "" "junk keys: no update"
fresh_server 127.0.1.93 "${DS_REGISTRY_FILES[@]}"
bb_sh 'mkdir -p /etc/apt/keyrings /etc/apt/sources.list.d &&
  echo "deb [signed-by=/etc/apt/keyrings/fenloarch.asc] https://pkg.fenlo.dev/api/packages/fenlo/debian bookworm main" \
    >/etc/apt/sources.list.d/fenloarch.list && echo "<html>moved</html>" >/etc/apt/keyrings/fenloarch.asc'
etc=$(bb_upper /etc)
mkdir -m 700 "$BB_DIR/gnupg-check"
show_keys() { GNUPGHOME=$BB_DIR/gnupg-check gpg --batch --with-colons --show-keys "$1" 2>/dev/null; }
assert_eq "$(show_keys "$etc/apt/keyrings/fenloarch.asc" >/dev/null && echo accepted || echo refused)" "refused" \
  "junk keyring: gpg refuses it"
setup_repo
assert_eq "$(bb_status) $(bb_stdout | sed -n 3p)" \
  "0   ✓ source + signing key configured (block_changed=false source_added=true key_imported=true)" "junk keyring: repaired"
assert_eq "$(show_keys "$etc/apt/keyrings/fenloarch.asc" | awk -F: '$1 == "fpr" {print $10; exit}')" "$DS_KEY_FPR" \
  "junk keyring: gpg reads the registry's key from it"
setup_repo
assert_contains "$(bb_stdout)" "✓ already configured" "junk keyring: then already configured"
ds_stop

# The daemon's repository stage: after rotation, in the first cycle.
bb_init
bb_gpg_only_path
ds_registry_key
ds_start 127.0.1.94 unused-token "${DS_REGISTRY_FILES[@]}"
bb_fake apt-get 'exit 0'
bb_fake update-ca-certificates 'exit 0'
bb_sh "mkdir -p /etc/fenlo/tls /var/lib/fenlo &&
  printf 'role: laptop\nprovision_url: https://provision.fenlo.dev\ntls_dir: /etc/fenlo/tls\nstate_dir: /var/lib/fenlo\n' >/etc/fenlo/fenlo.yaml"
for name in client host; do
  bb_exec testcert --cn "$name" --hours 4800 --cert "/etc/fenlo/tls/$name.crt" --key "/etc/fenlo/tls/$name.key" \
    --ca-cert "$DS_DIR/ca.crt" --ca-key "$DS_DIR/ca.key"
done
agentd_start PATH="$SANDBOX_PATH"
wait_for 20 "the repo record" agentd_logged '^INFO repo\|^ERRO repo'
agentd_stop
assert_eq "$(bb_stderr | grep -v '^INFO cert status' )" "INFO running rotation check
INFO trust web_ca_changed=true web_ca=\"anchor installed/rotated\" dns_healthy=false dns_changed=false dns=\"\"
INFO repo block_changed=false source_added=true key_imported=true reason=\"source + signing key configured\"
INFO telemetry tier=off config=/etc/alloy/config.alloy changed=false reloaded=false reason=\"telemetry off\"
INFO daemon shutting down" "daemon: the repo record between the trust and telemetry records"
assert_eq "$(bb_stderr | sed -n 2,3p | cut -d' ' -f1-4)" "INFO cert status kind=tls-server
INFO cert status kind=tls-client" "daemon: rotation records first"
ds_stop

# A cycle that configured nothing says the stage failed.
bb_sh 'rm /etc/apt/sources.list.d/fenloarch.list'
fresh_server 127.0.1.94
agentd_start PATH="$SANDBOX_PATH"
wait_for 20 "the repo record" agentd_logged '^INFO repo\|^ERRO repo'
agentd_stop
assert_eq "$(bb_stderr | grep repo)" "ERRO repo configure failed err=\"source not added; key download failed: fetch key from https://pkg.fenlo.dev/api/packages/fenlo/debian/repository.key: status 404\"" \
  "daemon: a key that failed is a failed stage"
ds_stop

bb_done
