#!/bin/bash
# What a hostile or broken server, or a stray file, must not do to the
# machine: a re-join answered with another key's certificate keeps the
# working pair; an encrypted key fails at once instead of asking for a pass
# phrase; a 100 MB error body comes back as a short error.
source "$(dirname "$0")/harness.sh"
source "$(dirname "$0")/provserver.sh"
source "$(dirname "$0")/devserver.sh"

# --- a re-join whose signing answer is for another key ----------------------
bb_init
for tool in update-ca-certificates systemctl apt-get; do bb_fake "$tool" 'exit 0'; done
bb_fake pacman 'exit 1'
"$FENLO_BUILD_DIR/tests/testcert" --cn other --hours 24 --cert "$BB_DIR/other.crt" --key "$BB_DIR/other.key"
printf '{"cert":"%s","serial":"9"}' "$(awk 'BEGIN { ORS = "\\n" } { print }' "$BB_DIR/other.crt")" >"$BB_DIR/foreign.json"
ds_start 127.0.1.82 T --file "/v2/certs/tls-server=$BB_DIR/foreign.json"
bb_sh 'echo 0123456789abcdef0123456789abcdef >/etc/machine-id && mkdir -p /etc/fenlo/tls &&
  printf "role: laptop\nprovision_url: https://provision.fenlo.dev\ntls_dir: /etc/fenlo/tls\nstate_dir: /var/lib/fenlo\n" >/etc/fenlo/fenlo.yaml'
for name in host client; do
  bb_exec testcert --cn "$name" --hours 4800 --cert "/etc/fenlo/tls/$name.crt" --key "/etc/fenlo/tls/$name.key" \
    --ca-cert "$DS_DIR/ca.crt" --ca-key "$DS_DIR/ca.key"
done
before=$(cat "$(bb_upper /etc)"/fenlo/tls/host.{key,crt} | sha256sum)
bb_run fenlo join --token T --role laptop
assert_eq "$(bb_status)" "1" "foreign certificate: the join fails"
assert_contains "$(bb_stdout)" "enrolment failed: server cert parse: certs: private key does not match certificate" \
  "foreign certificate: the reason"
assert_eq "$(cat "$(bb_upper /etc)"/fenlo/tls/host.{key,crt} | sha256sum)" "$before" "foreign certificate: the working pair is kept"
ds_stop

# --- an encrypted key: an error at once, never a prompt ---------------------
bb_init
ps_start --huge /v2/certs/tls-client=104857600
ps_machine
ps_cert host 4800 --dns host.mesh.example
ps_cert client 240
bb_sh 'openssl genpkey -algorithm ed25519 -aes-256-cbc -pass pass:secret -out /root/enc.key 2>/dev/null &&
  cp /etc/fenlo/tls/client.key /root/plain.key && cp /root/enc.key /etc/fenlo/tls/client.key'
start=$(date +%s%N)
bb_exec timeout 10 setsid fenlo rotate </dev/null >"$BB_DIR/stdout" 2>"$BB_DIR/stderr"
echo $? >"$BB_DIR/status"
took=$((($(date +%s%N) - start) / 1000000))
assert_eq "$(bb_status)" "1" "encrypted key: exit 1 (not the time limit's 124)"
assert_contains "$(bb_stderr)" "loading client cert: certs: encrypted private keys are not supported" "encrypted key: the reason"
if ((took < 5000)); then bb_pass "encrypted key: answered in ${took} ms"; else bb_fail "encrypted key: took ${took} ms"; fi

# --- a 100 MB error body -----------------------------------------------------
bb_sh 'cp /root/plain.key /etc/fenlo/tls/client.key'
bb_exec /usr/bin/time -f '%M' -o /root/rss fenlo rotate </dev/null >"$BB_DIR/stdout" 2>"$BB_DIR/stderr"
echo $? >"$BB_DIR/status"
assert_eq "$(bb_status)" "1" "huge error: exit 1"
assert_contains "$(bb_stdout)" "tls-client failed: error: provision: server error: eeee" "huge error: reported"
assert_contains "$(bb_stdout)" "eeee [cut]" "huge error: cut with a marker"
out_bytes=$(($(bb_stdout | wc -c) + $(bb_stderr | wc -c)))
if ((out_bytes < 20000)); then bb_pass "huge error: $out_bytes bytes of output"; else bb_fail "huge error: $out_bytes bytes of output"; fi
rss=$(tail -n 1 "$(bb_upper /root)/rss")
# The body alone is 100 MiB; AddressSanitizer's shadow memory adds a share of
# its own to any program, so the sanitizer tree gets a higher bound that
# still lies below the body's size.
limit=65536
bb_sanitized && limit=98304
if ((rss < limit)); then bb_pass "huge error: peak memory ${rss} KiB"; else bb_fail "huge error: peak memory ${rss} KiB"; fi
ps_stop
bb_done
