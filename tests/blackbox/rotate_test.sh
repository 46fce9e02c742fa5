#!/bin/bash
# fenlo rotate against the loopback provisioning server: only what is due is
# renewed, the new pair is whole and trusted, failures are reported per
# certificate.
source "$(dirname "$0")/harness.sh"
source "$(dirname "$0")/provserver.sh"

bb_init
ps_start
ps_machine
ps_cert client 240
ps_cert host 4800 --dns host.mesh.example
old_host=$(bb_exec cat /etc/fenlo/tls/host.crt)

bb_run fenlo rotate
assert_eq "$(bb_status)" "0" "rotate exits 0"
new_client_end=$(ps_enddate /etc/fenlo/tls/client.crt)
assert_eq "$(bb_stdout)" "
fenlo rotate

  ○ tls-server not rotated (not due)
  ✓ tls-client rotated (expires ${new_client_end%% *})" "report: server left, client rotated, with the new certificate's end"
assert_eq "$(bb_stderr)" "" "nothing on standard error"

tls=$(bb_upper /etc)/fenlo/tls
assert_mode "$tls/client.key" 600 "new client.key is 0600"
assert_mode "$tls/client.crt" 644 "new client.crt is 0644"
assert_eq "$(openssl pkey -in "$tls/client.key" -pubout)" "$(openssl x509 -in "$tls/client.crt" -noout -pubkey)" \
  "new client.key matches new client.crt"
assert_eq "$(openssl verify -CAfile "$PS_DIR/ca.crt" "$tls/client.crt" 2>&1)" "$tls/client.crt: OK" \
  "openssl verify accepts the new certificate"
assert_eq "$(openssl x509 -in "$tls/client.crt" -noout -subject)" "subject=CN = fenlo-client" \
  "new client certificate is for fenlo-client"
assert_eq "$(bb_exec cat /etc/fenlo/tls/host.crt)" "$old_host" "host.crt untouched"
assert_eq "$(ls "$tls" | tr '\n' ' ')" "client.crt client.key host.crt host.key " "no temporary files left"

# Without host.crt: the server line fails, the client line is still there.
bb_sh 'rm /etc/fenlo/tls/host.crt'
bb_run fenlo rotate
assert_eq "$(bb_status)" "1" "missing host.crt: exit 1"
assert_eq "$(bb_stdout | sed -n 4p)" \
  "  ✗ tls-server failed: error: certs: reading /etc/fenlo/tls/host.crt: open /etc/fenlo/tls/host.crt: No such file or directory" \
  "missing host.crt: failed line"
assert_eq "$(bb_stdout | sed -n 5p)" "  ○ tls-client not rotated (not due)" "missing host.crt: client line"
assert_eq "$(bb_stderr | tail -n 1)" \
  "tls-server: certs: reading /etc/fenlo/tls/host.crt: open /etc/fenlo/tls/host.crt: No such file or directory" \
  "missing host.crt: last error line"

# A configuration that does not exist: no report at all.
bb_run fenlo rotate --config /etc/fenlo/none.yaml
assert_eq "$(bb_status)" "1" "missing config: exit 1"
assert_eq "$(bb_stdout)" "" "missing config: nothing on standard output"
assert_eq "$(bb_stderr | tail -n 1)" \
  "load config /etc/fenlo/none.yaml: open /etc/fenlo/none.yaml: No such file or directory" "missing config: error"

ps_stop
assert_eq "$(cat "$PS_DIR/requests")" "POST /v2/certs/tls-client CN=client" \
  "one signing request, made with the machine's client certificate"
bb_done
