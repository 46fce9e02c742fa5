#!/usr/bin/env bash
# Idle cost of fenlo-agentd: peak resident memory once its first cycle is
# done (that cycle renews a due client certificate over mutual TLS against
# the loopback provisioning server), then CPU time and wake-ups (context
# switches of all its threads) while it waits for the next tick.
#
#   bench/agentd.sh [--package | --deb FILE] [IDLE_SECONDS]
#                                      (default 60; needs root for the sandbox)
#
# --package measures the programs as the Debian package ships them: the
# package is built with Debian's flags (scripts/package.sh) and its
# fenlo-agentd and fenlo-agentd-worker run in place of the build's; --deb
# takes a package built before. The reference is 4 MiB of idle RSS.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export FENLO_BUILD_DIR=${FENLO_BUILD_DIR:-$root/build}
if [[ ${1:-} == --package || ${1:-} == --deb ]]; then
  pkg=$(mktemp -d)
  if [[ $1 == --deb ]]; then
    deb=$2
    shift
  else
    debs=$(FENLO_PACKAGE_DIR=$pkg/out "$root/scripts/package.sh")
    deb=${debs%%$'\n'*}
  fi
  shift
  echo "package: $deb"
  dpkg-deb -x "$deb" "$pkg/root"
  # A build directory's layout, as the sandbox finds programs; the test
  # servers still come from the build.
  mkdir -p "$pkg/build/cmd/fenlo-agentd" "$pkg/build/cmd/fenlo"
  cp "$pkg/root/usr/sbin/fenlo-agentd" "$pkg/root/usr/sbin/fenlo-agentd-worker" "$pkg/build/cmd/fenlo-agentd/"
  cp "$pkg/root/usr/bin/fenlo" "$pkg/build/cmd/fenlo/"
  ln -s "$FENLO_BUILD_DIR/tests" "$pkg/build/tests"
  export FENLO_BUILD_DIR=$pkg/build
fi
idle=${1:-60}
source "$root/tests/blackbox/harness.sh"
source "$root/tests/blackbox/provserver.sh"
source "$root/tests/blackbox/agentd.sh"
[[ -z ${pkg:-} ]] || on_exit rm -rf "$pkg"
bb_init
ps_start
ps_machine
ps_cert client 240
ps_cert host 4800 --dns host.mesh.example

agentd_start
wait_for 20 "the first cycle's records" agentd_logged '^INFO ' 3
pid=$AGENTD_PID
sleep 0.5  # let the first cycle's last writes settle

status_kib() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$pid/status"; }
# utime + stime of the whole process, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
switches() { cat /proc/"$pid"/task/*/status | awk '/ctxt_switches/ { n += $2 } END { print n }'; }

# The idle RSS is the figure that stays; the peak is the most the process
# ever held. Both count every resident page of the shared libraries (OpenSSL,
# libcurl and its own dependencies); private memory and the proportional
# share are printed beside it to show what the process itself holds.
pss=$(awk '$1 == "Pss:" { print $2 }' "/proc/$pid/smaps_rollup")
echo "after the first cycle: idle RSS $(status_kib VmRSS) KiB (reference: under 4096 KiB), peak RSS $(status_kib VmHWM) KiB (private $(status_kib RssAnon) KiB, shared-library pages $(status_kib RssFile) KiB, PSS $pss KiB), threads $(ls /proc/"$pid"/task | wc -l)"
ticks0=$(cpu_ticks)
sw0=$(switches)
sleep "$idle"
ticks1=$(cpu_ticks)
sw1=$(switches)
hz=$(getconf CLK_TCK)
echo "idle ${idle}s: CPU time $(awk -v t=$((ticks1 - ticks0)) -v hz="$hz" 'BEGIN { printf "%.3f", t / hz }') s, context switches $((sw1 - sw0))"
agentd_stop
ps_stop
grep -c . "$BB_DIR/stderr" | xargs echo "log records:"
