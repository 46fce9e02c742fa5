#!/bin/bash
# fenlo-tray on a private session bus with a stand-in watcher: registration,
# the item's properties and menu as a host reads them, every action's
# command line, re-registration with a new watcher, and both ways to quit.
source "$(dirname "$0")/harness.sh"
source "$(dirname "$0")/traybus.sh"
bb_init

# A machine with the mesh up, Wazuh connected and five days left on the
# client certificate.
bb_fake ip '[[ "$3" == nebula0 ]] || exit 1; echo "5: nebula0: <POINTOPOINT,UP,LOWER_UP> mtu 1300"'
bb_fake systemctl 'case "$1" in
  list-unit-files) echo "wazuh-agent.service enabled enabled" ;;
  is-active) echo active ;;
  *) exit 1 ;;
esac'
bb_fake pacman 'exit 1'
bb_fake dpkg 'exit 1'
bb_fake fenlo ''
bb_fake fenlo-panel 'echo "FENLO_PANEL_SETTINGS=${FENLO_PANEL_SETTINGS-unset}" >>"$BB_DIR/panel.env"'
bb_fake notify-send ''
bb_fake xdg-open ''
bb_fake env 'exec /usr/bin/env "$@"'
bb_sh 'mkdir -p /etc/fenlo/tls && testcert --cn client --hours 132 --cert /etc/fenlo/tls/client.crt'

# What the tray started, without the status probes.
actions() { bb_calls | grep -vE '^(ip|systemctl|pacman|dpkg) ' | sort; }
# started_at_least N: the tray has started N programs.
started_at_least() { (($(actions | wc -l) >= $1)); }
# The tooltip no longer the one before the first refresh.
refreshed() { [[ "$(tb_sni props "$TB_NAME" | grep ^ToolTip)" != "ToolTip=Fenlo Fleet Agent" ]]; }

tb_bus
tb_watcher
tb_tray
wait_for 5 "the item's registration" tb_registered
assert_eq "$(grep registered "$BB_DIR/watcher.out")" "registered $TB_NAME" "the item registers its bus name with the watcher"

wait_for 5 "the first refresh" refreshed
assert_eq "$(tb_sni props "$TB_NAME")" "Category=ApplicationStatus
Id=fenlo-tray
Title=Fenlo
Status=Active
ToolTip=Fenlo | N:✓ C:5d W:✓
IconPixmap=128x128 65536 bytes
Menu=/MenuBar
ItemIsMenu=false" "item properties read back over the bus"
assert_eq "$(tb_sni layout "$TB_NAME")" "1 standard disabled Nebula: up (nebula0)
2 standard disabled Client cert: 5 days remaining
3 standard disabled Wazuh: connected
4 separator enabled 
5 standard enabled Open status panel
6 standard enabled Settings…
7 standard enabled Rotate certificates
8 standard enabled Open Grafana
9 standard enabled View logs
10 standard enabled Quit" "GetLayout: nine items and the separator in order"

wait_for 5 "a started program" started_at_least 1
assert_eq "$(actions)" "notify-send Fenlo Client TLS certificate expires in 5 days — rotate soon" \
  "the first refresh warns of the certificate's last week"

# click ITEM WANT WHAT: one click, and the programs it started (sorted: each
# starts on a task of its own).
click() {
  : >"$BB_DIR/calls"
  tb_sni click "$TB_NAME" "$1"
  local want=0
  [[ -z "$2" ]] || want=$(printf '%s\n' "$2" | wc -l)
  wait_for 5 "$want started programs" started_at_least "$want"
  sleep 0.2  # anything extra would show by now
  assert_eq "$(actions)" "$(printf '%s\n' "$2" | sort)" "$3"
}
click 5 "fenlo-panel" "Open status panel"
: >"$BB_DIR/panel.env"
click 6 "env FENLO_PANEL_SETTINGS=1 fenlo-panel
fenlo-panel" "Settings…"
assert_eq "$(cat "$BB_DIR/panel.env")" "FENLO_PANEL_SETTINGS=1" "Settings… starts the panel with FENLO_PANEL_SETTINGS=1"
click 7 "fenlo rotate
notify-send Fenlo Certificate rotation triggered" "Rotate certificates"
click 8 "xdg-open https://dashboard.fenlo.dev" "Open Grafana"
click 9 "xdg-open /var/log/fenlo-agent/" "View logs"
# 500 clicks in one bus call while the dashboard's opener still runs: one
# launch, and no thread per click.
bb_fake xdg-open 'sleep 1'
: >"$BB_DIR/calls"
threads_before=$(ls "/proc/$TB_PID/task" | wc -l)
tb_sni clicks "$TB_NAME" 8 500
assert_eq "$?" "0" "EventGroup with 500 clicks is accepted"
threads_during=$(ls "/proc/$TB_PID/task" | wc -l)
wait_for 5 "the opener to start" started_at_least 1
sleep 1.5  # the opener has ended; a queued click would have started another
assert_eq "$(actions)" "xdg-open https://dashboard.fenlo.dev" "500 clicks while it runs: one launch"
((threads_during <= threads_before + 3)) && bb_pass "500 clicks: threads $threads_before, then $threads_during" ||
  bb_fail "500 clicks: threads $threads_before, then $threads_during"
bb_fake xdg-open ''
click 8 "xdg-open https://dashboard.fenlo.dev" "once the run ended, a click opens the dashboard again"
click 1 "" "a disabled status item starts nothing"
: >"$BB_DIR/calls"
tb_sni activate "$TB_NAME"
wait_for 5 "a started program" started_at_least 1
assert_eq "$(actions)" "fenlo-panel" "a primary click on the icon opens the panel"

sleep 0.2
assert_eq "$(ps -o stat= --ppid "$TB_PID" | grep -c Z)" "0" "every started program was reaped"

# A panel restarting brings a new watcher: the item registers again.
kill "$TB_WATCHER"
wait "$TB_WATCHER" 2>/dev/null
tb_watcher
wait_for 5 "the item's registration" tb_registered
assert_eq "$(grep registered "$BB_DIR/watcher.out")" "registered $TB_NAME" "re-registered with a restarted watcher"

tb_sni click "$TB_NAME" 10
wait "$TB_JOB"
assert_eq "$?" "0" "Quit ends the tray with status 0"
assert_eq "$(grep -c 'fenlo-tray: stopped' "$BB_DIR/tray.err")" "1" "one exit line"
assert_eq "$(grep -cvE '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} fenlo-tray: stopped$' "$BB_DIR/tray.err")" "0" \
  "standard error holds only the dated exit line"

# No watcher yet: said once, then the item registers when one appears; an
# interrupt ends it.
kill "$TB_WATCHER"
wait "$TB_WATCHER" 2>/dev/null
tb_tray
wait_for 5 "the missing watcher's line" grep -q "no status-notifier watcher" "$BB_DIR/tray.err"
sleep 0.3
assert_eq "$(grep -c 'no status-notifier watcher' "$BB_DIR/tray.err")" "1" "a missing watcher is reported once"
tb_watcher
wait_for 5 "the item's registration" tb_registered
assert_eq "$(grep registered "$BB_DIR/watcher.out")" "registered $TB_NAME" "a watcher that comes later gets the item"
kill -INT "$TB_PID"
wait "$TB_JOB"
assert_eq "$?" "0" "SIGINT ends the tray with status 0"
assert_contains "$(tail -n 1 "$BB_DIR/tray.err")" "fenlo-tray: stopped" "exit line after SIGINT"

# A refresh that hangs (systemctl stuck, ~/.npmrc a FIFO) leaves the tray in
# the user's hands: Quit and SIGINT end it at once, well before the probe's
# own limit would have freed it.
bb_fake systemctl 'echo $$ >>"$BB_DIR/hung.pids"; exec sleep 30'
stop_hung() { [[ ! -s $BB_DIR/hung.pids ]] || kill $(cat "$BB_DIR/hung.pids") 2>/dev/null || true; }
on_exit stop_hung
bb_sh 'rm -f /root/.npmrc && mkfifo /root/.npmrc'
tray_ended() { ! kill -0 "$TB_PID" 2>/dev/null; }
probe_hangs() { [[ -n "$(bb_calls systemctl)" ]]; }
for how in Quit SIGINT; do
  : >"$BB_DIR/calls"
  tb_tray
  wait_for 5 "the item's registration" tb_registered
  wait_for 5 "the hanging probe" probe_hangs
  if [[ $how == Quit ]]; then tb_sni click "$TB_NAME" 10; else kill -INT "$TB_PID"; fi
  within 3 "the tray to end on $how during a hanging refresh" tray_ended || kill -KILL "$TB_PID"
  wait "$TB_JOB"
  assert_eq "$?" "0" "$how during a hanging refresh ends the tray with status 0"
  assert_contains "$(tail -n 1 "$BB_DIR/tray.err")" "fenlo-tray: stopped" "exit line after $how during a hanging refresh"
done

# No session bus at all: said once, and the tray still quits cleanly.
export DBUS_SESSION_BUS_ADDRESS="unix:path=$BB_DIR/no-such-bus"
tb_tray
wait_for 5 "the missing bus's line" grep -q "no session bus" "$BB_DIR/tray.err"
assert_eq "$(grep -c 'no session bus' "$BB_DIR/tray.err")" "1" "a missing session bus is reported once"
kill -INT "$TB_PID"
wait "$TB_JOB"
assert_eq "$?" "0" "without a bus SIGINT still ends the tray with status 0"
assert_contains "$(tail -n 1 "$BB_DIR/tray.err")" "fenlo-tray: stopped" "exit line without a bus"
bb_done
