#!/bin/bash
# A real Nebula mesh. The machine enrols against the development server in
# the sandbox; the server's overlay CA also signs a lighthouse that lives in
# a second network namespace, joined to the machine's by a veth pair.
# Debian's nebula runs the bundle `fenlo join` wrote as it stands, pings
# cross the overlay both ways, and `fenlo status` reports the mesh up.
source "$(dirname "$0")/harness.sh"
source "$(dirname "$0")/devserver.sh"

skip() {
  echo "skip: $1"
  exit 77
}
# The machine's side is a network namespace of its own, so no interface of
# the host ever changes; the lighthouse's is another, held by a sleeper.
if [[ -z ${FENLO_MESH_NETNS:-} ]]; then
  unshare --net -- true 2>/dev/null || skip "the kernel refuses a network namespace"
  exec unshare --net -- env FENLO_MESH_NETNS=1 bash "$0" "$@"
fi
for tool in nebula nebula-cert ping ip; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
(exec 3<>/dev/net/tun) 2>/dev/null || skip "the kernel offers no tun device (/dev/net/tun), which Nebula needs"

ip link set lo up
unshare --net -- sleep infinity &
lh_ns=$!
on_exit kill_job "$lh_ns"
in_lh() { nsenter --target "$lh_ns" --net -- "$@"; }
own_netns() { [[ $(readlink "/proc/$lh_ns/ns/net") != "$(readlink /proc/self/ns/net)" ]]; }
has_link() { ip link show "$1" >/dev/null 2>&1; }
answers() { ping -c 1 -W 1 "$1" >/dev/null 2>&1; }
wait_for 5 "the lighthouse's namespace" own_netns || exit 1
ip link add fenlo-m type veth peer name fenlo-l netns "$lh_ns" 2>/dev/null ||
  skip "the kernel refuses a veth pair between network namespaces"
ip addr add 10.99.0.2/24 dev fenlo-m
ip link set fenlo-m up
in_lh ip addr add 10.99.0.1/24 dev fenlo-l
in_lh ip link set fenlo-l up
in_lh ip link set lo up

bb_init
bb_fake update-ca-certificates 'exit 0'
bb_fake systemctl 'exit 0'
bb_fake apt-get 'exit 0'
ds_start 127.0.1.82 T --nebula-keep-ca --nebula-lighthouse 10.99.0.1:4242
bb_sh 'echo 0123456789abcdef0123456789abcdef >/etc/machine-id'
bb_run fenlo join --token T --role server
assert_eq "$(bb_status)" "0" "join exits 0"
etc=$(bb_upper /etc)
assert_contains "$(cat "$etc/nebula/config.yml")" '"100.64.0.1": ["10.99.0.1:4242"]' \
  "the bundle names the lighthouse across the veth pair"

# The lighthouse: 100.64.0.1, its certificate signed by the server's CA.
lh=$BB_DIR/lighthouse
mkdir -p "$lh"
nebula-cert sign -name lighthouse -ip 100.64.0.1/10 -ca-crt "$DS_DIR/nebula-ca.crt" -ca-key "$DS_DIR/nebula-ca.key" \
  -out-crt "$lh/host.crt" -out-key "$lh/host.key"
cat >"$lh/config.yml" <<EOF
pki:
  ca: $DS_DIR/nebula-ca.crt
  cert: $lh/host.crt
  key: $lh/host.key
lighthouse:
  am_lighthouse: true
listen:
  host: 10.99.0.1
  port: 4242
tun:
  dev: lighthouse0
  mtu: 1300
firewall:
  outbound: [{port: any, proto: any, host: any}]
  inbound: [{port: any, proto: any, host: any}]
EOF
nsenter --target "$lh_ns" --net -- nebula -config "$lh/config.yml" >"$lh/log" 2>&1 &
on_exit kill_job $!
# bb_exec runs in a background subshell here, so nebula tells its own pid.
# shellcheck disable=SC2016  # expanded by the inner shell
bb_exec bash -c 'echo $$ >"$BB_DIR/nebula.pid"; exec nebula -config /etc/nebula/config.yml' >"$BB_DIR/nebula.log" 2>&1 &
nebula_job=$!
wait_for 5 "the machine's nebula to start" test -s "$BB_DIR/nebula.pid" || exit 1
on_exit kill_job "$nebula_job" "$(cat "$BB_DIR/nebula.pid")"

start=${EPOCHREALTIME/./}
wait_for 10 "the machine's fenlo0" has_link fenlo0
wait_for 20 "a first answer from the lighthouse over the mesh" answers 100.64.0.1
echo "mesh up after $(((${EPOCHREALTIME/./} - start) / 1000)) ms"
assert_contains "$(ping -c 3 -i 0.2 -W 2 100.64.0.1)" " 0% packet loss" "the machine pings the lighthouse"
assert_contains "$(in_lh ping -c 3 -i 0.2 -W 2 100.64.0.10)" " 0% packet loss" "the lighthouse pings the machine"

bb_run fenlo status --json
assert_contains "$(bb_stdout | tr -d ' \n')" '"nebula":{"up":true,"interface":"fenlo0"}' "fenlo status --json: the mesh is up"
bb_run fenlo status
assert_contains "$(bb_stdout)" "fenlo0 (mesh up)" "fenlo status: the mesh is up"
if ((BB_FAILS)); then
  echo "--- the machine's nebula:" >&2
  tail -n 20 "$BB_DIR/nebula.log" >&2
  echo "--- the lighthouse:" >&2
  tail -n 20 "$lh/log" >&2
fi
bb_done
