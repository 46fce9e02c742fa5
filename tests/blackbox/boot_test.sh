#!/bin/bash
# The package on a machine booted under a real systemd. systemd-nspawn boots
# this host's own tree through an overlay whose upper directory is a tmpfs
# of this case's private mount namespace, with a private network; nothing
# the container does reaches the host, and its control groups go with it.
# Inside: dpkg installs the built packages, `fenlo join` enrols against the
# development server on the container's loopback, and
# fenlo-agentd.service runs under every hardening directive of its unit:
# READY, STATUS, a rotation, the web root anchor through the real
# update-ca-certificates, the log file, the mesh and resolver units, a
# killed worker, a stop during a slow package install, a clean stop; then
# `fenlo leave` and, after a second enrolment, `apt-get purge`, each leaving
# the mesh stopped and disabled, the resolver unit gone, resolv.conf as the
# administrator had it, and the trust store's hooks (Java's keystore among
# them) told of the anchors' removal.
source "$(dirname "$0")/harness.sh"

skip() {
  echo "skip: $1"
  exit 77
}
if [[ -z ${FENLO_BOOT_MOUNTNS:-} ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "boot: needs root" >&2; exit 1; }
  for tool in systemd-nspawn dpkg-buildpackage dpkg-scanpackages nebula; do
    command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
  done
  unshare --mount --propagation private -- true 2>/dev/null || skip "the kernel refuses a mount namespace"
  exec unshare --mount --propagation private -- env FENLO_BOOT_MOUNTNS=1 bash "$0" "$@"
fi
src=$(cd "$(dirname "$0")/../.." && pwd)
t0=${EPOCHREALTIME/./}
took() { echo "time: $1 after $(((${EPOCHREALTIME/./} - t0) / 1000)) ms"; }

bb_init
host_view() { ls -A /proc/1/root/run/systemd/ 2>/dev/null; }
host_before=$(host_view)

# --- what goes into the container -----------------------------------------
pkgdir=$BB_DIR/packages
mkdir -p "$pkgdir"
# No debug symbol package and no compression: the container installs the
# packages at once, and compressing the programs' debug information took
# minutes of a busy machine.
DEB_BUILD_OPTIONS="noautodbgsym nocheck" DPKG_DEB_COMPRESSOR_TYPE=none FENLO_PACKAGE_DIR=$pkgdir \
  FENLO_PREBUILT=$FENLO_BUILD_DIR "$src/scripts/package.sh" >/dev/null ||
  { echo "package.sh failed" >&2; exit 1; }
took "the packages built"
# systemd-resolved must never be installed on the host (it would take over
# its DNS): its package, of the host's systemd version, goes to the
# container only. scripts/install-deps.sh leaves it in apt's cache.
systemd_version=$(dpkg-query -W -f='${Version}' systemd)
resolved_deb=$(ls /var/cache/apt/archives/systemd-resolved_"${systemd_version//:/%3a}"_*.deb 2>/dev/null | head -1)
if [[ -z $resolved_deb ]]; then
  (cd "$pkgdir" && apt-get download -qq "systemd-resolved=$systemd_version" 2>/dev/null)
  resolved_deb=$(ls "$pkgdir"/systemd-resolved_*.deb 2>/dev/null | head -1)
fi
[[ -n $resolved_deb ]] || { echo "no systemd-resolved package (scripts/install-deps.sh fetches it)" >&2; exit 1; }

# The collector stand-in: a package whose configure step takes a while, in
# a local apt repository under the name the daemon installs.
slow_s=12
repo=$BB_DIR/repo
mkdir -p "$repo/alloy/DEBIAN" "$repo/alloy/usr/bin" "$repo/alloy/lib/systemd/system"
cat >"$repo/alloy/DEBIAN/control" <<EOF
Package: alloy
Version: 1.0.0
Architecture: all
Maintainer: Fenlo tests <dev@fenlo.dev>
Description: collector stand-in whose configure step is slow
EOF
cat >"$repo/alloy/DEBIAN/postinst" <<EOF
#!/bin/sh
set -e
if [ "\$1" = configure ]; then
  mkdir -p /var/lib/fenlo-test
  touch /var/lib/fenlo-test/configuring
  sleep $slow_s
  touch /var/lib/fenlo-test/configured
fi
EOF
printf '#!/bin/sh\nexec sleep infinity\n' >"$repo/alloy/usr/bin/alloy"
printf '[Service]\nExecStart=/usr/bin/alloy\n[Install]\nWantedBy=multi-user.target\n' \
  >"$repo/alloy/lib/systemd/system/alloy.service"
chmod 755 "$repo/alloy/DEBIAN/postinst" "$repo/alloy/usr/bin/alloy"
dpkg-deb --root-owner-group --build "$repo/alloy" "$repo/alloy_1.0.0_all.deb" >/dev/null
rm -rf "$repo/alloy"
(cd "$repo" && dpkg-scanpackages . /dev/null >Packages 2>/dev/null)

# --- the container ----------------------------------------------------------
# nspawn keeps its locks under /run/systemd/nspawn: a tmpfs of this mount
# namespace takes them.
mount -t tmpfs tmpfs /run/systemd 2>/dev/null || mount -t tmpfs tmpfs /run
boot=$(mktemp -d /tmp/fenlo-boot.XXXXXX)
on_exit rmdir "$boot"
mount -t tmpfs tmpfs "$boot" || skip "the kernel refuses a tmpfs"
on_exit umount -l "$boot"
mkdir "$boot/upper" "$boot/work" "$boot/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$boot/upper,workdir=$boot/work" "$boot/root" ||
  skip "the kernel refuses an overlay of /"
on_exit umount -l "$boot/root"
root=$boot/root
mkdir -p "$root/srv/fenlo-test"
cp "$pkgdir"/fenlo*.deb "$resolved_deb" "$root/srv/fenlo-test/"
cp -r "$repo" "$root/srv/fenlo-test/repo"

# A control group of this run's own in each hierarchy nspawn uses, removed
# with everything the container's systemd made beneath it.
cgroups=()
if [[ -e /sys/fs/cgroup/cgroup.controllers ]]; then
  cgroups+=("/sys/fs/cgroup$(sed -n 's/^0:://p' /proc/self/cgroup)")
else
  cgroups+=("/sys/fs/cgroup/systemd$(sed -n 's/^[0-9]*:name=systemd://p' /proc/self/cgroup)")
  [[ -d /sys/fs/cgroup/unified ]] && cgroups+=("/sys/fs/cgroup/unified$(sed -n 's/^0:://p' /proc/self/cgroup)")
fi
cgroups=("${cgroups[@]/%//fenlo-boot.$$}")
cgroups=("${cgroups[@]//\/\///}")
remove_cgroups() {
  local cg
  for cg in "${cgroups[@]}"; do
    [[ -d $cg ]] && find "$cg" -depth -type d -exec rmdir {} +
  done
}
on_exit remove_cgroups
for cg in "${cgroups[@]}"; do
  mkdir "$cg" || skip "the kernel refuses a control group for the container"
done

nspawn_log=$BB_DIR/console
# shellcheck disable=SC2016  # expanded by the inner shell
bash -c 'for cg in "$@"; do echo $$ >"$cg/cgroup.procs"; done; exec systemd-nspawn --quiet --register=no --keep-unit \
  --link-journal=no --private-network --machine=fenlo-boot --directory='"$root"' --boot' bash "${cgroups[@]}" \
  >"$nspawn_log" 2>&1 </dev/null &
nspawn=$!
on_exit stop_container
stop_container() {
  if jobs -rp | grep -qx "$nspawn"; then
    kill -TERM "$nspawn"  # nspawn asks the container's systemd to power off
    wait "$nspawn"
  fi
  remove_cgroups
}
container_pid() { leader=$(pgrep -P "$nspawn" -x systemd); [[ -n $leader ]]; }
wait_for 20 "the container's systemd" container_pid || { tail -n 20 "$nspawn_log" >&2; skip "systemd-nspawn cannot boot here"; }
in_ct() {
  nsenter --target "$leader" --mount --uts --ipc --net --pid -- \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"
}
booted() { [[ $(in_ct systemctl is-system-running 2>/dev/null) =~ ^(running|degraded)$ ]]; }
wait_for 60 "the container to finish booting" booted || { tail -n 20 "$nspawn_log" >&2; exit 1; }
took "the container booted"

unit_prop() { in_ct systemctl show -P "$2" "$1"; }
agentd_log() { in_ct cat /var/log/fenlo-agent/fenlo-agentd.log 2>/dev/null; }
# grep reads the whole log: with pipefail, a grep that quit at its first
# match would fail the pipeline by the SIGPIPE it left cat.
logged() { (($(agentd_log | grep -c -- "$1") >= ${2:-1})); }
cert_serial() { in_ct openssl x509 -noout -serial -in "/etc/fenlo/tls/$1.crt"; }

# --- install and enrol --------------------------------------------------------
in_ct sh -c 'dpkg -i /srv/fenlo-test/fenlo*.deb' >"$BB_DIR/dpkg.log" 2>&1
assert_eq "$?" "0" "dpkg -i installs the packages"
assert_eq "$(in_ct systemctl is-enabled fenlo-agentd.service)" "enabled" "fenlo-agentd.service is enabled"

ds=$BB_DIR/devserver
mkdir -p "$ds"
nsenter --target "$leader" --net -- "$FENLO_BUILD_DIR/tests/provserver" --dir "$ds" --nebula --claim-token T \
  --listen 127.0.1.90:443 --name provision.fenlo.dev --name pkg.fenlo.dev --lifetime-hours 240 >/dev/null &
ds_pid=$!
on_exit kill_job "$ds_pid"
wait_for 10 "the development server's URL file" test -f "$ds/url" || exit 1
echo "127.0.1.90 provision.fenlo.dev pkg.fenlo.dev" >>"$root/etc/hosts"
cp "$ds/ca.crt" "$root/usr/local/share/ca-certificates/fenlo-test-server.crt"
in_ct update-ca-certificates >/dev/null 2>&1
resolv_before=$(in_ct sh -c 'readlink /etc/resolv.conf; cat /etc/resolv.conf')

in_ct fenlo join --token T --role server >"$BB_DIR/join.out" 2>&1
assert_eq "$?" "0" "fenlo join enrols inside the container"
took "enrolled"
assert_eq "$(in_ct systemctl is-active nebula-fenlo.service)" "active" "join started nebula-fenlo.service"
assert_eq "$(in_ct systemctl is-enabled nebula-fenlo.service 2>&1)" "enabled" "join enabled nebula-fenlo.service"
assert_eq "$(in_ct sh -c 'readlink /etc/resolv.conf; cat /etc/resolv.conf')" "$resolv_before" \
  "join leaves resolv.conf alone without systemd-resolved"
[[ -e $root/etc/systemd/system/fenlo-resolved.service ]] &&
  bb_fail "join wrote the resolver unit without systemd-resolved" ||
  bb_pass "join writes no resolver unit without systemd-resolved"

# A short period, so cycles follow each other.
in_ct fenlo config set daemon.period=3s >/dev/null
# The daemon puts the web root anchor back with the real trust store tools.
in_ct sh -c 'rm /usr/local/share/ca-certificates/fenlo-web-root-ca.crt && update-ca-certificates --fresh' >/dev/null 2>&1
web_line=$(sed -n 2p "$ds/web-root.crt")
in_bundle() { in_ct grep -qF -- "$web_line" /etc/ssl/certs/ca-certificates.crt; }
in_bundle && bb_fail "the web root CA left the system bundle" || bb_pass "the web root CA left the system bundle"
host_serial=$(cert_serial host)
client_serial=$(cert_serial client)
enrolled_end=$(date -u -d "$(in_ct openssl x509 -noout -enddate -in /etc/fenlo/tls/host.crt | cut -d= -f2)" '+%Y-%m-%d %H:%M:%S')
sleep 1  # so a certificate issued now ends a second or more after the enrolment's

# --- the service without systemd-resolved ---------------------------------------
start=${EPOCHREALTIME/./}
in_ct systemctl start fenlo-agentd.service
assert_eq "$?" "0" "systemctl start returns once the daemon is READY"
echo "READY after $(((${EPOCHREALTIME/./} - start) / 1000)) ms"
assert_eq "$(unit_prop fenlo-agentd ActiveState)/$(unit_prop fenlo-agentd SubState)" "active/running" "the unit runs"
main_pid=$(unit_prop fenlo-agentd MainPID)
has_status() { [[ -n $(unit_prop fenlo-agentd StatusText) ]]; }
wait_for 30 "the STATUS line of the first cycle" has_status
status_text=$(unit_prop fenlo-agentd StatusText)
echo "STATUS: $status_text"
if [[ ! $status_text =~ [0-9]{2}:[0-9]{2}:[0-9]{2} ]]; then
  bb_fail "the STATUS line gives no time: $status_text"
elif [[ $status_text =~ [0-9]:[0-9]{2}:[0-9]{2}[.,][0-9] ]]; then
  bb_fail "the STATUS line's time has fractions: $status_text"
else
  bb_pass "the STATUS line gives the cycle's time to the second"
fi
took "first cycle"

# The period is short and the certificates live ten days, so every cycle
# rotates them: the first cycle's records are the ones to read.
for kind in tls-server tls-client; do
  logged "rotated cert kind=$kind" && bb_pass "$kind rotated under the hardening" ||
    bb_fail "no rotation of $kind"
done
first_end=$(agentd_log | grep -m1 'rotated cert kind=tls-server' | sed -n 's/.*not_after="\([^"]*\)".*/\1/p')
first_end_utc=${first_end:0:19}  # "2026-12-26 03:48:13 +0000 UTC" or RFC 3339 alike
[[ ${first_end_utc/T/ } > $enrolled_end ]] && bb_pass "the rotation record gives the new certificate's end" ||
  bb_fail "the rotation record gives $first_end, the replaced certificate ended $enrolled_end"
[[ $(cert_serial host) != "$host_serial" && $(cert_serial client) != "$client_serial" ]] &&
  bb_pass "new certificates on disk" || bb_fail "the certificates on disk are the enrolment's"
assert_eq "$(in_ct openssl verify -CAfile /var/lib/fenlo/fenlo-root-ca.pem /etc/fenlo/tls/host.crt)" \
  "/etc/fenlo/tls/host.crt: OK" "the new server certificate verifies against the fleet CA"
wait_for 10 "the web root CA back in the system bundle" in_bundle && bb_pass "the daemon put the web root anchor back"
assert_eq "$(in_ct readlink /etc/ssl/certs/fenlo-web-root-ca.pem)" \
  "/usr/local/share/ca-certificates/fenlo-web-root-ca.crt" "update-ca-certificates linked the anchor"
assert_contains "$(agentd_log)" "INFO rotated cert kind=tls-server" \
  "the log file /var/log/fenlo-agent/fenlo-agentd.log has the records"
assert_contains "$(in_ct journalctl -u fenlo-agentd.service -o cat --no-pager)" "rotated cert" \
  "the journal has the records"
assert_contains "$(agentd_log)" "systemd-resolved not active" "the daemon says why it leaves DNS alone"
assert_eq "$(in_ct sh -c 'readlink /etc/resolv.conf; cat /etc/resolv.conf')" "$resolv_before" \
  "the daemon leaves resolv.conf alone without systemd-resolved"
assert_eq "$(in_ct systemctl is-active fenlo-resolved.service)" "inactive" "no resolver unit runs without systemd-resolved"

# A worker killed mid-cycle: the server is held so that a cycle waits on it.
kill -STOP "$ds_pid"
worker_up() { worker=$(in_ct pgrep -f /usr/sbin/fenlo-agentd-worker | head -1); [[ -n $worker ]]; }
wait_for 15 "a cycle worker" worker_up
in_ct kill -KILL "$worker"
kill -CONT "$ds_pid"
wait_for 10 "the killed worker to be logged" logged "cycle worker failed"
status_after_kill=$(unit_prop fenlo-agentd StatusText)
new_status() { [[ $(unit_prop fenlo-agentd StatusText) != "$status_after_kill" ]]; }
wait_for 15 "a cycle after the killed worker" new_status && bb_pass "cycles go on after a killed worker"
assert_eq "$(unit_prop fenlo-agentd MainPID) $(unit_prop fenlo-agentd NRestarts)" "$main_pid 0" \
  "the supervisor survived the worker"
took "worker killed and survived"

# --- with systemd-resolved ------------------------------------------------------
# The daemon waits meanwhile: the administrator's resolv.conf below must be
# what its next cycle finds.
in_ct systemctl stop fenlo-agentd.service
in_ct sh -c 'dpkg -i /srv/fenlo-test/systemd-resolved_*.deb' >>"$BB_DIR/dpkg.log" 2>&1
assert_eq "$?" "0" "dpkg -i installs systemd-resolved in the container"
in_ct systemctl enable --now systemd-resolved.service >/dev/null 2>&1
assert_eq "$(in_ct systemctl is-active systemd-resolved.service)" "active" "systemd-resolved runs in the container"
# The administrator's own resolv.conf, which the resolver unit's start
# replaces with a link to the stub resolver: leave must give it back.
in_ct sh -c 'rm -f /etc/resolv.conf && echo "nameserver 192.0.2.53" >/etc/resolv.conf'
in_ct systemctl start fenlo-agentd.service
resolver_up() { [[ $(in_ct systemctl is-active fenlo-resolved.service) == active ]]; }
wait_for 20 "fenlo-resolved.service active" resolver_up && bb_pass "the resolver unit is active with systemd-resolved"
assert_eq "$(in_ct systemctl is-enabled fenlo-resolved.service 2>&1)" "enabled" "the resolver unit is enabled"
assert_contains "$(in_ct resolvectl dns fenlo0 2>&1)" "100.64.0.1" "resolvectl: the mesh's name server on fenlo0"
assert_contains "$(in_ct resolvectl domain fenlo0 2>&1)" "~mesh.fenlo.dev" "resolvectl: the mesh domain routed to fenlo0"
took "resolver checked"

# A clean stop between cycles.
start=${EPOCHREALTIME/./}
in_ct systemctl stop fenlo-agentd.service
stop_ms=$(((${EPOCHREALTIME/./} - start) / 1000))
echo "clean stop took $stop_ms ms"
assert_eq "$(unit_prop fenlo-agentd Result) $(unit_prop fenlo-agentd ExecMainStatus)" "success 0" \
  "a clean stop: result success, exit status 0"
# Prompt means well inside systemd's 90 s stop timeout: this case runs
# beside the crash injections, so a loaded machine may take seconds.
((stop_ms < 20000)) && bb_pass "a stop between cycles is prompt" || bb_fail "a stop between cycles took $stop_ms ms"
assert_eq "$(agentd_log | tail -n 1 | grep -c 'daemon shutting down')" "1" "the log ends with the shutdown"

# --- a registry whose Release apt cannot fetch ---------------------------------------
# The container's apt knows only a local repository, and apt-get update
# works. The registry serves a real signing key but no Release: the
# daemon's repository stage tries the fleet's source alone, takes it back
# and records the stage as failed, and apt-get update still works.
: >"$root/etc/apt/sources.list"
rm -f "$root"/etc/apt/sources.list.d/*
echo "deb [trusted=yes] file:/srv/fenlo-test/repo ./" >"$root/etc/apt/sources.list.d/local-alloy.list"
in_ct apt-get update -qq >"$BB_DIR/apt-before.out" 2>&1
assert_eq "$?" "0" "no Release: apt-get update works before"
mkdir -m 700 "$BB_DIR/registry-gnupg"
GNUPGHOME=$BB_DIR/registry-gnupg gpg --batch --quiet --passphrase '' \
  --quick-gen-key 'Registry Test <registry@fenlo.test>' ed25519 sign never 2>/dev/null
GNUPGHOME=$BB_DIR/registry-gnupg gpg --batch --armor --export >"$BB_DIR/registry.key"
GNUPGHOME=$BB_DIR/registry-gnupg gpgconf --kill gpg-agent
reg=$BB_DIR/registry
mkdir -p "$reg"
nsenter --target "$leader" --net -- "$FENLO_BUILD_DIR/tests/provserver" --dir "$reg" --listen 127.0.1.116:443 \
  --name pkg.fenlo.dev --file "/api/packages/fenlo/debian/repository.key=$BB_DIR/registry.key" >/dev/null &
reg_pid=$!
on_exit kill_job "$reg_pid"
wait_for 10 "the registry's URL file" test -f "$reg/url" || exit 1
cp "$reg/ca.crt" "$root/usr/local/share/ca-certificates/fenlo-test-registry.crt"
in_ct update-ca-certificates >/dev/null 2>&1
hosts_before=$(cat "$root/etc/hosts")
sed -i 's/^127.0.1.90 provision.fenlo.dev pkg.fenlo.dev$/127.0.1.90 provision.fenlo.dev\n127.0.1.116 pkg.fenlo.dev/' "$root/etc/hosts"
in_ct systemctl start fenlo-agentd.service
repo_failed() { agentd_log | grep -q "the repository failed apt's check"; }
wait_for 60 "the repository stage's failure" repo_failed && bb_pass "no Release: the repository stage fails"
in_ct systemctl stop fenlo-agentd.service
assert_contains "$(agentd_log | grep -A20 -m1 "the repository failed apt's check")" "does not have a Release file" \
  "no Release: apt's words in the log"
assert_eq "$(jq -r '.stages[] | select(.name == "repository") | .outcome' "$root/var/lib/fenlo/last-cycle.json")" "failed" \
  "no Release: the record's repository stage failed"
assert_eq "$(ls "$root/etc/apt/sources.list.d")" "local-alloy.list" "no Release: the fleet's source was taken back"
[[ -e $root/etc/apt/keyrings/fenloarch.asc ]] && bb_fail "no Release: the keyring is left" || bb_pass "no Release: no keyring left"
in_ct apt-get update -qq >"$BB_DIR/apt-after.out" 2>&1
assert_eq "$?" "0" "no Release: apt-get update still works after" || cat "$BB_DIR/apt-after.out"
kill_job "$reg_pid"
echo "$hosts_before" >"$root/etc/hosts"
took "a registry without a Release"

# --- a stop during a slow package install -------------------------------------------
# The daemon finds the vendor's source already there, as it writes it (its
# line, a keyring holding a real key), so it downloads nothing; the package
# itself comes from the local repository beside it.
mkdir -m 700 "$BB_DIR/vendor-gnupg"
GNUPGHOME=$BB_DIR/vendor-gnupg gpg --batch --quiet --passphrase '' \
  --quick-gen-key 'Vendor Test <vendor@fenlo.test>' ed25519 sign never 2>/dev/null
mkdir -p "$root/etc/apt/keyrings"
GNUPGHOME=$BB_DIR/vendor-gnupg gpg --batch --armor --export >"$root/etc/apt/keyrings/grafana.asc"
GNUPGHOME=$BB_DIR/vendor-gnupg gpgconf --kill gpg-agent
echo "deb [signed-by=/etc/apt/keyrings/grafana.asc] https://apt.grafana.com stable main" \
  >"$root/etc/apt/sources.list.d/grafana.list"
echo "deb [trusted=yes] file:/srv/fenlo-test/repo ./" >"$root/etc/apt/sources.list.d/local-alloy.list"
in_ct apt-get update -qq -o Dir::Etc::SourceList=/etc/apt/sources.list.d/local-alloy.list \
  -o Dir::Etc::SourceParts=- -o APT::Get::List-Cleanup=0 >/dev/null 2>&1
in_ct fenlo config set telemetry.level=metrics telemetry.prometheus_remote_write=http://100.64.20.21:9090/api/v1/write \
  >/dev/null
in_ct systemctl start fenlo-agentd.service
configuring() { [[ -e $root/var/lib/fenlo-test/configuring ]]; }
wait_for 60 "the collector package's configure step" configuring
start=${EPOCHREALTIME/./}
in_ct systemctl stop fenlo-agentd.service
stop_ms=$(((${EPOCHREALTIME/./} - start) / 1000))
echo "stop during the package install took $stop_ms ms (configure step: ${slow_s} s)"
[[ -e $root/var/lib/fenlo-test/configured ]] && bb_pass "the stop waited for the configure step" ||
  bb_fail "the unit stopped before the configure step ended"
assert_eq "$(in_ct dpkg-query -W -f='${Status}' alloy 2>&1)" "install ok installed" "the collector package is installed"
assert_eq "$(in_ct dpkg --audit 2>&1)" "" "dpkg --audit finds nothing"
assert_eq "$(unit_prop fenlo-agentd Result)" "success" "the stop during the install ends in success"
took "stopped during an install"

# --- leave, then a second enrolment that the purge takes away ----------------------
# A hook of the trust store that records what it is told, beside Java's.
mkdir -p "$root/etc/ca-certificates/update.d" "$root/var/lib/fenlo-test"
printf '#!/bin/sh\ncat >>/var/lib/fenlo-test/hook.log\n' >"$root/etc/ca-certificates/update.d/zz-record"
chmod 755 "$root/etc/ca-certificates/update.d/zz-record"
java_fleet() { in_ct sh -c 'keytool -list -cacerts -storepass changeit 2>/dev/null | grep -ciE "fenlo-(web-)?root-ca"'; }
has_java=
in_ct sh -c 'command -v keytool && test -x /etc/ca-certificates/update.d/jks-keystore' >/dev/null && has_java=1
if [[ -n $has_java ]]; then
  (($(java_fleet) > 0)) && bb_pass "Java's keystore has the fleet CAs before leave" ||
    bb_fail "Java's keystore lacks the fleet CAs before leave"
fi
# Whatever left the fleet must be gone, and the machine as it was.
left_fleet() {
  local what=$1
  assert_eq "$(in_ct systemctl is-active nebula-fenlo.service)" "inactive" "$what: nebula-fenlo.service stopped"
  assert_eq "$(in_ct pgrep -x nebula)" "" "$what: no Nebula process"
  assert_eq "$(in_ct systemctl is-enabled nebula-fenlo.service 2>&1 | grep -c '^enabled')" "0" "$what: nebula-fenlo.service not enabled"
  assert_eq "$(in_ct systemctl is-active fenlo-resolved.service)" "inactive" "$what: the resolver unit stopped"
  [[ -e $root/etc/systemd/system/fenlo-resolved.service ]] && bb_fail "$what: the resolver unit is left" ||
    bb_pass "$what: the resolver unit is gone"
  assert_eq "$(in_ct find /etc/ssl/certs -xtype l)" "" "$what: no dangling link in /etc/ssl/certs"
  assert_eq "$(grep -c -- '-/etc/ssl/certs/fenlo-root-ca.pem' "$root/var/lib/fenlo-test/hook.log")" "$2" \
    "$what: the recording hook was told the fleet CA went"
  assert_eq "$(grep -c -- '-/etc/ssl/certs/fenlo-web-root-ca.pem' "$root/var/lib/fenlo-test/hook.log")" "$2" \
    "$what: the recording hook was told the web root CA went"
  assert_eq "$(in_ct sh -c 'readlink /etc/resolv.conf; cat /etc/resolv.conf')" "nameserver 192.0.2.53" \
    "$what: resolv.conf is the administrator's again"
  [[ -z $has_java ]] || assert_eq "$(java_fleet)" "0" "$what: Java's keystore no longer has the fleet CAs"
  [[ -e $root/usr/local/share/ca-certificates/fenlo-root-ca.crt ]] && bb_fail "$what: the fleet CA anchor is left" ||
    bb_pass "$what: the fleet CA anchor is gone"
}
in_ct fenlo leave --yes >"$BB_DIR/leave.out" 2>&1
assert_eq "$?" "0" "fenlo leave exits 0"
cat "$BB_DIR/leave.out"
left_fleet "after leave" 1
assert_eq "$(in_ct systemctl is-enabled alloy.service 2>&1 | grep -c masked)" "0" "after leave: alloy.service is unmasked"
took "left the fleet"
in_ct fenlo join --token T --role server >"$BB_DIR/join2.out" 2>&1
assert_eq "$?" "0" "a second enrolment"
assert_eq "$(in_ct systemctl is-active nebula-fenlo.service)" "active" "the second enrolment started the mesh"
wait_for 20 "the resolver unit up with the mesh after the second enrolment" resolver_up &&
  bb_pass "the second enrolment, with systemd-resolved, brought the resolver unit up with the mesh"
assert_eq "$(in_ct readlink /etc/resolv.conf)" "/run/systemd/resolve/stub-resolv.conf" \
  "the resolver unit made resolv.conf the stub resolver's"
in_ct apt-get purge -y fenlo-tray fenlo >"$BB_DIR/purge.out" 2>&1
assert_eq "$?" "0" "apt-get purge removes both packages" || tail -n 20 "$BB_DIR/purge.out"
left_fleet "after apt purge" 2
assert_eq "$(in_ct systemctl is-active fenlo-agentd.service)" "inactive" "after apt purge: the daemon is stopped"
took "purged"

stop_container
assert_eq "$(host_view)" "$host_before" "the host's /run/systemd is as it was"
assert_eq "$(ls -d "${cgroups[@]}" 2>/dev/null)" "" "the container's control groups are gone"
if ((BB_FAILS)); then
  echo "--- fenlo join:" >&2
  cat "$BB_DIR/join.out" >&2
  echo "--- the daemon's log:" >&2
  tail -n 40 "$root/var/log/fenlo-agent/fenlo-agentd.log" >&2
fi
bb_done
