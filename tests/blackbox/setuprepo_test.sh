#!/bin/bash
# fenlo setup-repo and the daemon's repository stage against the loopback
# package registry: a real key made by gpg served over HTTPS under the
# registry's name, real gpg reading it, recording stand-ins for pacman,
# pacman-key and apt-get.
source "$(dirname "$0")/harness.sh"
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

section="
# Fenloarch — Fenlo fleet tools (managed by fenlo-agent; token-less, public read)
[fenloarch]
SigLevel = Required
Server = https://pkg.fenlo.dev/api/packages/fenlo/arch/\$repo/\$arch"

# pacman: the key is added and locally signed, then the section appended.
bb_init
bb_gpg_only_path
mkdir -p "$BB_DIR/tmp"
ds_registry_key
ds_start 127.0.1.91 unused-token "${DS_REGISTRY_FILES[@]}"
bb_fake pacman 'exit 0'
bb_fake pacman-key '[[ $1 == --add ]] && /bin/cp "$2" "$BB_DIR/added.key"; exit 0'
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
if [[ "$(bb_calls pacman-key)" =~ ^pacman-key\ --add\ $BB_DIR/tmp/fenloarch-[0-9]+\.key$'\n'pacman-key\ --lsign-key\ $DS_KEY_FPR$ ]]; then
  bb_pass "pacman: key added from a temporary file, then signed by its real fingerprint"
else
  bb_fail "pacman: pacman-key calls were: $(bb_calls pacman-key)"
fi
assert_eq "$(cmp "$BB_DIR/added.key" "$DS_DIR/registry.key" && echo same)" "same" "pacman: the served key was added"
assert_eq "$(ls -A "$BB_DIR/tmp")" "" "pacman: no temporary key file left"
assert_eq "$(ls -A "$(bb_upper /etc)" | grep fenlo.tmp)" "" "pacman: no temporary configuration left"
: >"$BB_DIR/calls"
setup_repo
assert_eq "$(bb_stdout)" "
fenlo setup-repo
  ✓ already configured (block_changed=false source_added=false key_imported=false)" "pacman: second run"
assert_eq "$(bb_calls)" "" "pacman: second run runs nothing"
ds_stop
assert_eq "$(grep -c repository.key "$DS_DIR/requests")" "1" "pacman: one key download in two runs"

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
assert_eq "$(bb_calls)" "apt-get update" "apt: update ran"
setup_repo
assert_eq "$(bb_stdout)" "
fenlo setup-repo
  ✓ already configured (block_changed=false source_added=false key_imported=false)" "apt: second run"
ds_stop

# A registry without keys: nothing is written, and the reason says why.
bb_init
bb_gpg_only_path
ds_start 127.0.1.93 unused-token
bb_fake apt-get 'exit 0'
setup_repo
assert_eq "$(bb_status)" "0" "failed key: exit 0"
assert_eq "$(bb_stdout)" "
fenlo setup-repo
  ✓ source not added; key download failed: fetch key from https://pkg.fenlo.dev/api/packages/fenlo/debian/repository.key: status 404 (block_changed=false source_added=false key_imported=false)" \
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

# The daemon's repository stage: after rotation, in the first cycle.
bb_init
bb_gpg_only_path
ds_registry_key
ds_start 127.0.1.94 unused-token "${DS_REGISTRY_FILES[@]}"
bb_fake apt-get 'exit 0'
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
INFO telemetry tier=off config=/etc/alloy/config.alloy changed=false reloaded=false reason=\"telemetry off — alloy disabled\"
INFO daemon shutting down" "daemon: the repo record between the trust and telemetry records"
assert_eq "$(bb_stderr | sed -n 2,3p | cut -d' ' -f1-4)" "INFO cert status kind=tls-server
INFO cert status kind=tls-client" "daemon: rotation records first"
ds_stop

bb_done
