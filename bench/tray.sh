#!/usr/bin/env bash
# Idle cost of fenlo-tray: resident memory once its first refresh is done,
# then wake-ups (context switches of all its threads) and CPU time while it
# waits between refreshes. It runs in the black-box sandbox on a private
# session bus with the stand-in watcher, against a staged machine (mesh up,
# client certificate valid, Wazuh connected).
#
#   bench/tray.sh [IDLE_SECONDS]   (default 25, inside one 30-second period;
#                                   needs root for the sandbox)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export FENLO_BUILD_DIR=${FENLO_BUILD_DIR:-$root/build}
idle=${1:-25}
source "$root/tests/blackbox/harness.sh"
source "$root/tests/blackbox/traybus.sh"
bb_init
bb_fake ip '[[ "$3" == nebula0 ]] || exit 1; echo "5: nebula0: <POINTOPOINT,UP,LOWER_UP> mtu 1300"'
bb_fake systemctl 'case "$1" in list-unit-files) echo "wazuh-agent.service enabled enabled" ;; is-active) echo active ;; *) exit 1 ;; esac'
bb_fake pacman 'exit 1'
bb_fake dpkg 'exit 1'
bb_fake notify-send ''
bb_sh 'mkdir -p /etc/fenlo/tls && testcert --cn client --hours 2000 --cert /etc/fenlo/tls/client.crt'

tb_bus
tb_watcher
start=$(date +%s.%N)
tb_tray
first_refresh_shown() { [[ "$(tb_sni props "$TB_NAME" | grep ^ToolTip)" == "ToolTip=Fenlo | N:✓ C:83d W:✓" ]]; }
wait_for 5 "the item's registration" tb_registered
wait_for 5 "the first refresh's tooltip" first_refresh_shown
sleep 0.5  # let the first refresh's children be reaped
pid=$TB_PID

status_kib() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$pid/status"; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
switches() { cat /proc/"$pid"/task/*/status | awk '/ctxt_switches/ { n += $2 } END { print n }'; }
refreshes() { bb_calls ip | grep -c nebula0; }

rss=$(status_kib VmRSS)
pss=$(awk '$1 == "Pss:" { print $2 }' "/proc/$pid/smaps_rollup")
echo "after the first refresh: RSS $rss KiB, peak $(status_kib VmHWM) KiB (private $(status_kib RssAnon) KiB, shared-library pages $(status_kib RssFile) KiB, PSS $pss KiB), threads $(ls /proc/"$pid"/task | wc -l)"
echo "largest resident files:"
awk '/^[0-9a-f]+-/ { f = $6 == "" ? "(anonymous)" : $6 } $1 == "Rss:" { r[f] += $2 }
     END { for (k in r) if (r[k]) print r[k], k }' "/proc/$pid/smaps" | sort -rn | head -5 |
  awk '{ printf "  %6d KiB %s\n", $1, $2 }'
left=$(awk -v s="$start" -v now="$(date +%s.%N)" -v idle="$idle" 'BEGIN { l = 29.5 - (now - s); print (idle < l ? idle : l) }')
r0=$(refreshes)
ticks0=$(cpu_ticks)
sw0=$(switches)
sleep "$left"
ticks1=$(cpu_ticks)
sw1=$(switches)
hz=$(getconf CLK_TCK)
cpu=$(awk -v t=$((ticks1 - ticks0)) -v hz="$hz" 'BEGIN { printf "%.3f", t / hz }')
echo
printf '%-52s %8s %10s\n' "figure" "now" "target"
printf '%-52s %8s %10s\n' "resident memory after the first refresh (KiB)" "$rss" "< 8192"
printf '%-52s %8s %10s\n' "context switches in ${left} s idle" "$((sw1 - sw0))" "0"
printf '%-52s %8s %10s\n' "CPU time in ${left} s idle (s)" "$cpu" "0.000"
printf '%-52s %8s %10s\n' "refreshes in ${left} s idle" "$(($(refreshes) - r0))" "0"
kill -INT "$pid"
wait "$TB_JOB" || true
