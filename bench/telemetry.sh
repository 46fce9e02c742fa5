#!/usr/bin/env bash
# The I/O of one telemetry pass with nothing to change: fenlo-agentd starts
# a second time on a machine whose collector is installed and configured,
# under strace, and the file and process calls on the collector's paths are
# counted beside what such a pass is expected to cost (one read each of the
# unit and the configuration, one status query each of the container socket
# and the collector program, two reads of os-release, one systemctl call).
#
#   bench/telemetry.sh     (needs root for the sandbox)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export FENLO_BUILD_DIR=${FENLO_BUILD_DIR:-$root/build}
source "$root/tests/blackbox/harness.sh"
source "$root/tests/blackbox/provserver.sh"
source "$root/tests/blackbox/agentd.sh"
bb_init
ps_start
ps_machine "telemetry:" "  level: system" "  prometheus_remote_write: https://prom.fenlo.test/api/v1/write" \
  "  loki_push: https://loki.fenlo.test/loki/api/v1/push"
ps_cert client 4800
ps_cert host 4800 --dns host.mesh.example
bb_sh 'rm -f /etc/os-release && printf "ID=debian\n" >/etc/os-release && rm -f /usr/bin/alloy'
bb_fake systemctl 'exit 0'
bb_fake apt-get '[[ $1 == install ]] && printf "#!/bin/sh\n" >/usr/bin/alloy && /bin/chmod 755 /usr/bin/alloy; exit 0'
# The vendor's source is in place already, so the first start installs the
# collector without downloading the vendor's key.
bb_sh 'mkdir -p /etc/apt/sources.list.d && echo "deb https://apt.grafana.com stable main" >/etc/apt/sources.list.d/grafana.list'

# One start up to its telemetry record; with TRACE set, under strace. The
# collector's program is looked up on PATH, so /usr/bin is on it.
start() {
  local trace=${1:-} tracer=()
  [[ -n $trace ]] && tracer=("$(command -v strace)" -f -qq -o "$trace"
    -e "trace=openat,open,stat,newfstatat,statx,access,execve,rename,renameat,renameat2")
  agentd_start PATH="$BB_DIR/fakebin:$BB_PROGRAMS:/usr/bin" FENLO_TRUST_ENABLED=false "${tracer[@]}"
  wait_for 30 "the telemetry record" agentd_logged '^INFO telemetry\|^ERRO telemetry'
  agentd_stop
}
start
start "$BB_DIR/trace"
grep telemetry "$BB_DIR/stderr"
calls() { grep -c "$1" "$BB_DIR/trace" || true; }
printf '%-44s %6s %9s\n' "second pass, on the collector's paths" "count" "reference"
printf '%-44s %6s %9s\n' "reads of the unit file" "$(calls 'open.*"/etc/systemd/system/fenlo-alloy.service"')" 1
printf '%-44s %6s %9s\n' "reads of the configuration" "$(calls 'open.*"/etc/alloy/config.alloy"')" 1
printf '%-44s %6s %9s\n' "status queries of the container socket" "$(calls 'stat.*"/var/run/docker.sock"')" 1
printf '%-44s %6s %9s\n' "status queries of the collector program" "$(calls 'stat.*"/usr/bin/alloy"')" 1
printf '%-44s %6s %9s\n' "reads of /etc/os-release" "$(calls 'open.*"/etc/os-release"')" 2
printf '%-44s %6s %9s\n' "systemctl started" "$(calls 'execve(".*/systemctl"')" 1
printf '%-44s %6s %9s\n' "renames (files rewritten)" "$(calls 'rename')" 0
ps_stop
