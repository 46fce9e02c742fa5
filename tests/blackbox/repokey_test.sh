#!/bin/bash
# fenlo setup-repo against a registry that serves each kind of key, made by
# the real gpg at test time, on apt and on pacman (recording stand-ins for
# apt-get, pacman and pacman-key): one key and a key with a subkey are
# stored; two primary keys in one armour, an expired key, a revoked key, a
# key with a 300 KB user ID and an answer over 1 MiB are refused with the
# reason, and nothing is stored, imported or signed.
source "$(dirname "$0")/harness.sh"
source "$(dirname "$0")/devserver.sh"

SANDBOX_PATH=""
setup_repo() { bb_run env PATH="$SANDBOX_PATH" fenlo setup-repo; }

# gen NAME UID [ALGO USAGE EXPIRE] [GPG OPTION...]: a key in a home of its
# own, exported armoured as $KEYS/NAME.key.
gen() {
  local name=$1 uid=$2 algo=${3:-ed25519} usage=${4:-sign} expire=${5:-never}
  shift $(($# < 5 ? $# : 5))
  local home=$KEYS/gnupg-$name
  mkdir -p -m 700 "$home"
  GNUPGHOME=$home gpg --batch --quiet --passphrase '' "$@" --quick-gen-key "$uid" "$algo" "$usage" "$expire" 2>/dev/null
  GNUPGHOME=$home gpg --batch --armor --export >"$KEYS/$name.key"
}
fpr_of() { GNUPGHOME=$KEYS/gnupg-$1 gpg --batch --with-colons --list-keys 2>/dev/null | awk -F: '$1 == "fpr" {print $10; exit}'; }

# A packet gpg would not make: the one key with a user ID of 300000 bytes
# after its own, armoured by hand (gpg refuses to import it).
huge_user_id() {
  {
    printf -- '-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n'
    {
      GNUPGHOME=$KEYS/gnupg-one gpg --batch --export
      printf '\xCD\xFF\x00\x04\x93\xE0' # a user ID, 300000 bytes
      head -c 300000 /dev/zero | tr '\0' u
    } | base64 -w 64
    printf -- '-----END PGP PUBLIC KEY BLOCK-----\n'
  } >"$KEYS/huge-uid.key"
}

# The keys live in the first sandbox's directory, kept until the end.
bb_init
KEYS=$BB_DIR
gen one 'Fenlo Registry <registry@fenlo.test>'
gen subkey 'Fenlo Registry <registry@fenlo.test>' future-default default never
gen two 'Fenlo Registry <registry@fenlo.test>'
gen two 'Someone Else <other@fenlo.test>'
gen expired 'Fenlo Registry <registry@fenlo.test>' ed25519 sign 1d --faked-system-time 20200101T000000
gen revoked 'Fenlo Registry <registry@fenlo.test>'
sed 's/^:-----/-----/' "$KEYS"/gnupg-revoked/openpgp-revocs.d/*.rev |
  GNUPGHOME=$KEYS/gnupg-revoked gpg --batch --quiet --import 2>/dev/null
GNUPGHOME=$KEYS/gnupg-revoked gpg --batch --armor --export >"$KEYS/revoked.key"
huge_user_id
# A real key, then white space: whole, it would be a key; it is longer than
# a download may be.
{ cat "$KEYS/one.key"; head -c 1100000 /dev/zero | tr '\0' '\n'; } >"$KEYS/padded.key"
for home in "$KEYS"/gnupg-*; do GNUPGHOME=$home gpgconf --kill gpg-agent; done
# What gpg says of them, so that the table is about the keys it names.
show() { GNUPGHOME=$KEYS/gnupg-one gpg --batch --with-colons --show-keys "$KEYS/$1.key" 2>/dev/null; }
assert_eq "$(show two | grep -c '^pub')" "2" "gpg: two primary keys in the one armour"
assert_eq "$(show subkey | grep -c '^sub')" "1" "gpg: the subkey's key has one subkey"
assert_eq "$(show expired | awk -F: '$1 == "pub" {print $2}')" "e" "gpg: the expired key is expired"
assert_eq "$(show revoked | awk -F: '$1 == "pub" {print $2}')" "r" "gpg: the revoked key is revoked"

refusal="not a usable repository key: "
too_long="the answer is longer than 1048576 bytes"
declare -A why=(
  [two]="${refusal}a second primary key in the block; a repository key is one key"
  [expired]="${refusal}the key expired at 2020-01-02T00:00:00Z"
  [revoked]="${refusal}the key is revoked"
  [huge-uid]="${refusal}a user ID of 300000 bytes, more than 4096"
)
refused=(two expired revoked huge-uid padded)

# A server of its own for each key; its CA has the last one's name, so the
# system roots go back to the machine's before the new CA is added.
serve() {
  local address=$1 key=$2
  rm -f "$(bb_upper /etc)/ssl/certs/ca-certificates.crt"
  ds_start "$address" unused-token --file "/api/packages/fenlo/debian/repository.key=$KEYS/$key.key" \
    --file "/api/packages/fenlo/arch/repository.key=$KEYS/$key.key"
}

# --- apt ----------------------------------------------------------------------------
bb_init
SANDBOX_PATH="$BB_DIR/fakebin:$BB_PROGRAMS"
bb_fake apt-get 'exit 0'
for key in one subkey; do
  rm -rf "$(bb_upper /etc)/apt" "$(bb_upper /var)/lib/fenlo"
  serve 127.0.0.106 "$key"
  setup_repo
  assert_eq "$(bb_status) $(bb_stdout | sed -n 3p)" \
    "0   ✓ source + signing key configured (block_changed=false source_added=true key_imported=true)" "apt, $key: stored"
  assert_eq "$(cmp "$(bb_upper /etc)/apt/keyrings/fenloarch.asc" "$KEYS/$key.key" && echo same)" "same" \
    "apt, $key: the keyring holds the served bytes"
  ds_stop
done
for key in "${refused[@]}"; do
  serve 127.0.0.106 "$key"
  rm -rf "$(bb_upper /etc)/apt" "$(bb_upper /var)/lib/fenlo"
  : >"$BB_DIR/calls"
  setup_repo
  if [[ $key == padded ]]; then
    want="source not added; key download failed: fetch key from https://pkg.fenlo.dev/api/packages/fenlo/debian/repository.key: $too_long"
  else
    want="source not added; key refused: ${why[$key]}"
  fi
  assert_eq "$(bb_status) $(bb_stdout | sed -n 3p)" \
    "1   ✗ $want (block_changed=false source_added=false key_imported=false)" "apt, $key: refused, saying why"
  assert_eq "$(bb_stderr | tail -n 1)" "$want" "apt, $key: the error"
  assert_eq "$(find "$(bb_upper /etc)" -name 'fenloarch*')" "" "apt, $key: nothing stored"
  assert_eq "$(bb_calls)" "" "apt, $key: no update"
  ds_stop
done

# --- pacman -------------------------------------------------------------------------
bb_init
SANDBOX_PATH="$BB_DIR/fakebin:$BB_PROGRAMS"
bb_fake pacman 'exit 0'
bb_fake pacman-key '[[ $1 == --list-keys ]] && exit 2; exit 0'
for key in one subkey; do
  bb_sh 'printf "[options]\n" >/etc/pacman.conf && rm -f /var/lib/fenlo/owned.json'
  serve 127.0.0.107 "$key"
  : >"$BB_DIR/calls"
  setup_repo
  assert_eq "$(bb_status) $(bb_stdout | sed -n 3p)" \
    "0   ✓ repo + signing key configured (block_changed=true source_added=false key_imported=true)" \
    "pacman, $key: imported"
  assert_eq "$(bb_calls pacman-key | sed 's/fenloarch-[0-9]*\.key/STAGED/')" \
    "pacman-key --list-keys $(fpr_of "$key")
pacman-key --add /var/lib/fenlo/repo-keys/STAGED
pacman-key --lsign-key $(fpr_of "$key")" "pacman, $key: the primary key alone looked for, added and signed"
  ds_stop
done
for key in "${refused[@]}"; do
  bb_sh 'printf "[options]\n" >/etc/pacman.conf && rm -rf /var/lib/fenlo'
  serve 127.0.0.107 "$key"
  : >"$BB_DIR/calls"
  setup_repo
  if [[ $key == padded ]]; then
    want="repo not added; key import failed: fetch key from https://pkg.fenlo.dev/api/packages/fenlo/arch/repository.key: $too_long"
  else
    want="repo not added; key import failed: ${why[$key]}"
  fi
  assert_eq "$(bb_status) $(bb_stdout | sed -n 3p)" \
    "1   ✗ $want (block_changed=false source_added=false key_imported=false)" "pacman, $key: refused, saying why"
  assert_eq "$(bb_calls)" "" "pacman, $key: nothing imported or signed"
  assert_eq "$(bb_sh 'cat /etc/pacman.conf; ls -A /var/lib/fenlo 2>/dev/null')" "[options]" \
    "pacman, $key: pacman.conf unchanged, nothing staged or recorded"
  ds_stop
done

bb_done
