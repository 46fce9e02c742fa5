#!/bin/bash
# fenlo status against a staged machine: certificates with chosen end dates,
# only fenlo0 up, Wazuh installed but inactive.
source "$(dirname "$0")/harness.sh"
bb_init

bb_fake ip '[[ "$3" == fenlo0 ]] || { echo "Device \"$3\" does not exist." >&2; exit 1; }
echo "7: fenlo0: <BROADCAST,UP,LOWER_UP> mtu 1300 qdisc fq_codel state UNKNOWN"'
bb_fake systemctl 'case "$1" in
  list-unit-files) echo "wazuh-agent.service disabled enabled"; echo; echo "1 unit files listed." ;;
  is-active) echo inactive; exit 3 ;;
  *) exit 1 ;;
esac'
bb_fake pacman 'exit 1'
bb_fake dpkg 'exit 1'

bb_sh 'mkdir -p /etc/fenlo/tls &&
  testcert --cn client --hours 36 --cert /etc/fenlo/tls/client.crt &&
  testcert --cn host --hours 145 --cert /etc/fenlo/tls/host.crt &&
  printf "[options]\n[fenloarch]\nServer = x\n" >/etc/pacman.conf'

table="
Fenlo Fleet Status

  ✓ Nebula    fenlo0 (mesh up)
  ✓   Client TLS  1 days remaining ⚠
  ✓   Host TLS    6 days remaining ⚠
  ✗ Wazuh     agent installed, disconnected
  ✓   Pacman      configured
  ✗   npmrc       not configured
  ✗   Docker      not configured"
bb_run fenlo status
assert_eq "$(bb_status)" "0" "status exits 0"
assert_eq "$(bb_stdout)" "$table" "status table line by line"
# The interfaces are asked at once, so the calls come in either order.
assert_eq "$(bb_calls ip | sort)" "ip link show fenlo0
ip link show nebula0" "ip asked about nebula0 and fenlo0"
assert_eq "$(bb_calls systemctl)" "systemctl list-unit-files wazuh-agent.service
systemctl is-active wazuh-agent" "systemctl probes"

bb_run fenlo status --json
assert_eq "$(bb_status)" "0" "status --json exits 0"
json=$(bb_stdout)
assert_eq "$(bb_stdout | wc -l)" "1" "status --json prints one line"
assert_not_contains "$json" $'\x1b' "status --json has no escape sequences"
client_end=$(bb_exec openssl x509 -noout -enddate -in /etc/fenlo/tls/client.crt | cut -d= -f2)
host_end=$(bb_exec openssl x509 -noout -enddate -in /etc/fenlo/tls/host.crt | cut -d= -f2)
client_iso=$(date -u -d "$client_end" +%Y-%m-%dT%H:%M:%SZ)
host_iso=$(date -u -d "$host_end" +%Y-%m-%dT%H:%M:%SZ)
assert_eq "$json" '{"nebula":{"up":true,"interface":"fenlo0"},"certs":{"client":{"valid":true,"days_remaining":1,"not_after":"'"$client_iso"'"},"host":{"valid":true,"days_remaining":6,"not_after":"'"$host_iso"'"}},"wazuh":{"installed":true,"connected":false},"repos":{"pacman_fenloarch":true,"npmrc_fenlo":false,"docker_daemon":false}}' "status --json"

# ~/.npmrc that never ends or never opens: read as no file at all, at once.
# The timeout turns a hang into a failure.
for what in "/dev/zero:ln -s /dev/zero /root/.npmrc" "a FIFO:mkfifo /root/.npmrc"; do
  bb_sh "rm -f /root/.npmrc && ${what#*:}"
  bb_run timeout -k 2 10 fenlo status
  assert_eq "$(bb_status)" "0" "~/.npmrc as ${what%%:*}: status exits 0 in time"
  assert_eq "$(bb_stdout)" "$table" "~/.npmrc as ${what%%:*}: the usual table, npmrc not configured"
done

# Nothing staged: everything reads as missing, and the command still succeeds.
bb_init
bb_fake ip 'exit 1'
bb_fake systemctl 'exit 1'
bb_fake pacman 'exit 1'
bb_fake dpkg 'exit 1'
bb_run fenlo status --json
assert_eq "$(bb_status)" "0" "empty machine: status exits 0"
assert_eq "$(bb_stdout)" '{"nebula":{"up":false,"interface":""},"certs":{"client":{"valid":false,"days_remaining":0},"host":{"valid":false,"days_remaining":0}},"wazuh":{"installed":false,"connected":false},"repos":{"pacman_fenloarch":false,"npmrc_fenlo":false,"docker_daemon":false}}' "empty machine json"
bb_done
