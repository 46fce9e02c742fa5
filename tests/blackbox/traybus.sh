# Helpers for the tray's black-box cases, on top of harness.sh: a private
# session bus, the stand-in watcher (tests/support/sniwatch_main.cc) and
# fenlo-tray started in the sandbox in the background.
#
#   tb_bus                  # private bus; exports DBUS_SESSION_BUS_ADDRESS
#   tb_watcher              # a watcher; its lines in $BB_DIR/watcher.out
#   tb_tray                 # fenlo-tray; sets TB_PID, TB_JOB, TB_NAME
#   tb_registered           # true once the watcher saw the tray register
# Whatever is in TB_PIDS at exit is stopped.
TB_SNI="$FENLO_BUILD_DIR/tests/sniwatch"
TB_PIDS=()

tb_stop_all() { ((${#TB_PIDS[@]} == 0)) || kill "${TB_PIDS[@]}" 2>/dev/null; }
on_exit tb_stop_all

tb_bus() {
  local pid
  pid=$(dbus-daemon --session --address="unix:path=$BB_DIR/bus" --fork --print-pid=1)
  TB_PIDS+=("$pid")
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$BB_DIR/bus"
}

tb_watcher() {
  # Emptied here, not by the background job's redirection: a restarted
  # watcher's wait must not find the lines of the one before.
  : >"$BB_DIR/watcher.out"
  "$TB_SNI" watcher >>"$BB_DIR/watcher.out" 2>&1 &
  TB_WATCHER=$!
  TB_PIDS+=("$TB_WATCHER")
  wait_for 5 "the watcher to be ready" grep -qx ready "$BB_DIR/watcher.out"
}

tb_tray() {
  rm -f "$BB_DIR/tray.pid"
  bb_exec bash -c 'echo $$ >"$BB_DIR/tray.pid"; exec fenlo-tray' >/dev/null 2>"$BB_DIR/tray.err" </dev/null &
  TB_JOB=$!
  wait_for 5 "fenlo-tray to start" test -s "$BB_DIR/tray.pid"
  TB_PID=$(cat "$BB_DIR/tray.pid")
  TB_PIDS+=("$TB_PID")
  TB_NAME="org.kde.StatusNotifierItem-$TB_PID-1"
}

tb_sni() { "$TB_SNI" "$@"; }
tb_registered() { grep -qx "registered $TB_NAME" "$BB_DIR/watcher.out"; }
