# Helpers for black-box cases that enrol against the development
# provisioning server: tests/support/provserver_main.cc with a real Nebula
# bundle and one claim token. Source after harness.sh and bb_init.
#
#   ds_start ADDRESS TOKEN [provserver flags...]
#       serves on ADDRESS:443 as the fleet's provisioning host; inside the
#       sandbox /etc/hosts points that host at ADDRESS and the system roots
#       trust the server's CA. $DS_DIR/ca.crt is the fleet CA.
#   ds_stop    stops it; $DS_DIR/requests lists what it saw

DS_HOST=provision.fenlo.dev  # the host of the bootstrap file's provision_url

ds_start() {
  local address=$1 token=$2
  shift 2
  DS_DIR=$BB_DIR/devserver
  mkdir -p "$DS_DIR"
  "$FENLO_BUILD_DIR/tests/provserver" --dir "$DS_DIR" --nebula --claim-token "$token" \
    --listen "$address:443" --name "$DS_HOST" "$@" >/dev/null &
  DS_PID=$!
  local i
  for i in $(seq 200); do
    [[ -f $DS_DIR/url ]] && break
    sleep 0.05
  done
  [[ -f $DS_DIR/url ]] || { echo "provisioning server did not start" >&2; exit 1; }
  trap 'kill $DS_PID 2>/dev/null || true; rm -rf "${BB_ALL_DIRS[@]}"' EXIT
  bb_sh "echo '$address $DS_HOST' >>/etc/hosts &&
    cat '$DS_DIR/ca.crt' >>/etc/ssl/certs/ca-certificates.crt"
}

ds_stop() {
  kill "$DS_PID"
  wait "$DS_PID"
}
