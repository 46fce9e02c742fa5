# Helpers for black-box cases that talk to the loopback provisioning server
# (tests/support/provserver_main.cc). Source after harness.sh and bb_init.
#
#   ps_start [FLAGS...]      # server up; $PS_DIR/ca.crt, ca.key; $PS_URL;
#                            # further provserver flags (--file, --script)
#   ps_machine [YAML...]     # /etc/fenlo/fenlo.yaml pointing at it, fleet
#                            # root CA in /var/lib/fenlo; extra YAML lines
#   ps_cert NAME HOURS [--dns N]...  # /etc/fenlo/tls/NAME.crt and .key from
#                            # the fleet CA, ending HOURS from now
#   ps_enddate PATH          # a certificate's end, "2025-03-01 10:00:00"
#   ps_due_pairs             # ps_machine with both pairs ten days from their
#                            # end (due), kept for ps_restore_pairs
#   ps_restore_pairs         # the pairs of ps_due_pairs back in place
#   ps_stop                  # server down; $PS_DIR/requests lists what it saw

ps_start() {
  PS_DIR=$BB_DIR/provserver
  mkdir -p "$PS_DIR"
  rm -f "$PS_DIR/url"
  "$FENLO_BUILD_DIR/tests/provserver" --dir "$PS_DIR" "$@" &
  PS_PID=$!
  on_exit kill_job "$PS_PID"
  wait_for 10 "the provisioning server's URL file" test -f "$PS_DIR/url"
  PS_URL=$(cat "$PS_DIR/url")
}

ps_stop() {
  kill "$PS_PID"
  wait "$PS_PID"
}

ps_machine() {
  local extra
  extra=$(printf '%s\n' "$@")
  bb_sh "mkdir -p /etc/fenlo/tls /var/lib/fenlo &&
    cp '$PS_DIR/ca.crt' /var/lib/fenlo/fenlo-root-ca.pem &&
    printf 'role: laptop\nprovision_url: %s\ntls_dir: /etc/fenlo/tls\nstate_dir: /var/lib/fenlo\n%s\n' '$PS_URL' '$extra' >/etc/fenlo/fenlo.yaml"
}

ps_cert() {
  local name=$1 hours=$2
  shift 2
  bb_exec testcert --cn "$name" --hours "$hours" "$@" --cert "/etc/fenlo/tls/$name.crt" \
    --key "/etc/fenlo/tls/$name.key" --ca-cert "$PS_DIR/ca.crt" --ca-key "$PS_DIR/ca.key"
}

ps_due_pairs() {
  ps_machine
  ps_cert client 240
  ps_cert host 240 --dns host.mesh.example
  bb_sh 'cp -a /etc/fenlo/tls /root/tls.orig'
}

ps_restore_pairs() { bb_sh 'rm -rf /etc/fenlo/tls && cp -a /root/tls.orig /etc/fenlo/tls'; }

ps_enddate() {
  local end
  end=$(bb_exec openssl x509 -noout -enddate -in "$1" | cut -d= -f2)
  date -u -d "$end" '+%Y-%m-%d %H:%M:%S'
}
