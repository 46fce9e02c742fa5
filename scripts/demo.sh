#!/usr/bin/env bash
# The newcomer's demo: installs dependencies, builds, starts the development
# provisioning server on loopback (also playing the fleet's package
# registry) and enrols this machine into its pretend fleet with `fenlo join`,
# then shows `fenlo status`, renews the certificates with `fenlo rotate`,
# points the package manager at the fleet repository with `fenlo setup-repo`,
# runs one cycle of the agent daemon `fenlo-agentd`, shows the record it
# left and what `fenlo doctor` makes of the machine, the record of what the
# agent changed, then leaves the fleet by undoing that record.
#
# Everything runs in the black-box sandbox: a private mount namespace with
# overlays over /etc, /var, /usr/local and /root, and recording stand-ins for
# the host tools that would change the machine (systemctl, which keeps the
# units' state in the sandbox, apt-get, update-ca-certificates). This machine is not changed; the files fenlo
# wrote stay in the sandbox's upper directories for inspection.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install-deps.sh
scripts/build.sh
export FENLO_BUILD_DIR=${FENLO_BUILD_DIR:-$root/build}
source tests/blackbox/harness.sh
source tests/blackbox/devserver.sh
bb_init

for tool in apt-get update-ca-certificates; do bb_fake "$tool" 'exit 0'; done
# The stand-in service manager keeps its units' state: systemd-resolved
# runs, and it knows nebula-fenlo.service, which the package would have
# installed. The demo runs the daemon by hand, so its own unit is not active.
bb_fake_systemd systemd-resolved.service
echo nebula-fenlo.service >"$BB_DIR/systemd/loaded"
# Certificates that live ten days, so the rotation below has work to do; a
# real registry signing key made by gpg.
ds_registry_key
ds_start 127.0.1.90 demo-claim-token --lifetime-hours 240 "${DS_REGISTRY_FILES[@]}"
# Names resolve from /etc/hosts alone, so the daemon's mesh DNS probe stays
# off the network (and, with no mesh running, honestly fails).
bb_sh 'rm -rf /etc/fenlo && echo "hosts: files" >/etc/nsswitch.conf'

step() {
  printf '\n\033[1m$ %s\033[0m\n' "$*"
  bb_exec "$@" || true
}
step fenlo version
step fenlo join --token demo-claim-token --role laptop
step fenlo status
step fenlo rotate
step fenlo setup-repo
step fenlo setup-repo

# One daemon cycle: started, stopped with SIGTERM once the cycle's last
# stage has logged.
printf '\n\033[1m$ fenlo-agentd   (one cycle, then SIGTERM)\033[0m\n'
bb_exec bash -c 'echo $$ >"$BB_DIR/agentd.pid"; exec fenlo-agentd' 2>&1 </dev/null | tee "$BB_DIR/agentd.log" &
agentd_job=$!
for _ in $(seq 600); do
  grep -q '^INFO telemetry\|^ERRO telemetry' "$BB_DIR/agentd.log" 2>/dev/null && break
  sleep 0.05
done
kill -TERM "$(cat "$BB_DIR/agentd.pid")"
wait "$agentd_job"
step cat /var/lib/fenlo/last-cycle.json
# The daemon was stopped and no mesh runs here: doctor says so, with what to do.
step fenlo doctor
ds_stop

# What enrolment and the cycle wrote, kept for inspection; the record of
# every change the agent made outside its own folders, oldest first; then
# the machine leaves the fleet, undoing that record newest first, and a
# second leave finds nothing left to do.
cp -a "$BB_DIR/upper" "$BB_DIR/enrolled"
step jq -r '.entries[] | "\(.kind)  \(.target)"' /var/lib/fenlo/owned.json
step fenlo leave --yes
step fenlo leave --yes
trap - EXIT  # keep the sandbox for inspection

cat <<EOT

The demo is over. What fenlo wrote before it left is kept in:
  $BB_DIR/enrolled/etc        (fenlo.yaml, TLS keys and certificates, Nebula bundle, resolver unit)
  $BB_DIR/enrolled/var        (state directory, identity.json, Wazuh files)
  $BB_DIR/enrolled/usr_local  (trust anchors)
and what is left after fenlo leave in $BB_DIR/upper.
Host tools the programs started (recorded, not run): $BB_DIR/calls
Requests the provisioning server received: $DS_DIR/requests
Remove it all with: rm -rf $BB_DIR
EOT
