# Helpers for black-box cases that enrol against the development
# provisioning server: tests/support/provserver_main.cc with a real Nebula
# bundle and one claim token. Source after harness.sh and bb_init.
#
#   ds_start ADDRESS TOKEN [provserver flags...]
#       serves on ADDRESS:443 as the fleet's provisioning host and its
#       package registry; inside the sandbox /etc/hosts points both hosts at
#       ADDRESS and the system roots trust the server's CA. $DS_DIR/ca.crt is
#       the fleet CA.
#   ds_registry_key      a real signing key made by gpg, $DS_DIR/registry.key
#       (armoured), its fingerprint in $DS_KEY_FPR; pass
#       "${DS_REGISTRY_FILES[@]}" to ds_start to serve it at both key paths
#   ds_stop    stops it; $DS_DIR/requests lists what it saw

DS_HOST=provision.fenlo.dev  # the host of the bootstrap file's provision_url
DS_REGISTRY=pkg.fenlo.dev    # the fleet's package registry

ds_registry_key() {
  DS_DIR=$BB_DIR/devserver
  mkdir -p "$DS_DIR/gnupg"
  chmod 700 "$DS_DIR/gnupg"
  GNUPGHOME=$DS_DIR/gnupg gpg --batch --quiet --passphrase '' \
    --quick-gen-key 'Fenlo Test Registry <registry@fenlo.test>' ed25519 sign never 2>/dev/null
  GNUPGHOME=$DS_DIR/gnupg gpg --batch --armor --export >"$DS_DIR/registry.key"
  DS_KEY_FPR=$(GNUPGHOME=$DS_DIR/gnupg gpg --batch --with-colons --list-keys 2>/dev/null | awk -F: '$1 == "fpr" {print $10; exit}')
  GNUPGHOME=$DS_DIR/gnupg gpgconf --kill gpg-agent
  DS_REGISTRY_FILES=(--file "/api/packages/fenlo/arch/repository.key=$DS_DIR/registry.key"
    --file "/api/packages/fenlo/debian/repository.key=$DS_DIR/registry.key")
}

ds_start() {
  local address=$1 token=$2
  shift 2
  DS_DIR=$BB_DIR/devserver
  mkdir -p "$DS_DIR"
  # A server started before in this directory left its URL file: waiting
  # for it would not wait for this one's CA.
  rm -f "$DS_DIR/url"
  "$FENLO_BUILD_DIR/tests/provserver" --dir "$DS_DIR" --nebula --claim-token "$token" \
    --listen "$address:443" --name "$DS_HOST" --name "$DS_REGISTRY" "$@" >/dev/null &
  DS_PID=$!
  on_exit kill_job "$DS_PID"
  wait_for 10 "the development server's URL file" test -f "$DS_DIR/url" || exit 1
  bb_sh "echo '$address $DS_HOST $DS_REGISTRY' >>/etc/hosts &&
    cat '$DS_DIR/ca.crt' >>/etc/ssl/certs/ca-certificates.crt"
}

ds_stop() {
  kill "$DS_PID"
  wait "$DS_PID"
}
