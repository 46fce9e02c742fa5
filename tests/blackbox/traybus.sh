# Helpers for the tray's black-box cases, on top of harness.sh: a private
# session bus, the stand-in watcher (tests/support/sniwatch_main.cc) and
# fenlo-tray started in the sandbox in the background.
#
#   bb_init; tb_init        # after each bb_init: cleanup of what tb_* start
#   tb_bus                  # private bus; exports DBUS_SESSION_BUS_ADDRESS
#   tb_watcher              # a watcher; its lines in $BB_DIR/watcher.out
#   tb_tray                 # fenlo-tray; sets TB_PID, TB_JOB, TB_NAME
#   tb_wait 'COND' [SECS]   # polls a shell condition, false on timeout
TB_SNI="$FENLO_BUILD_DIR/tests/sniwatch"
TB_PIDS=()

tb_init() {
  # Services the bus started (a panel's settings daemon) may still write
  # for a moment after their bus is gone.
  trap 'kill "${TB_PIDS[@]}" 2>/dev/null; rm -rf "${BB_ALL_DIRS[@]}" 2>/dev/null || { sleep 0.5; rm -rf "${BB_ALL_DIRS[@]}"; }' EXIT
}

tb_wait() {
  local cond=$1 tries=$((${2:-5} * 20))
  while ((tries-- > 0)); do
    eval "$cond" && return 0
    sleep 0.05
  done
  return 1
}

tb_bus() {
  local pid
  pid=$(dbus-daemon --session --address="unix:path=$BB_DIR/bus" --fork --print-pid=1)
  TB_PIDS+=("$pid")
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$BB_DIR/bus"
}

tb_watcher() {
  "$TB_SNI" watcher >"$BB_DIR/watcher.out" 2>&1 &
  TB_WATCHER=$!
  TB_PIDS+=("$TB_WATCHER")
  tb_wait 'grep -q "^ready$" "$BB_DIR/watcher.out"'
}

tb_tray() {
  rm -f "$BB_DIR/tray.pid"
  bb_exec bash -c 'echo $$ >"$BB_DIR/tray.pid"; exec fenlo-tray' >/dev/null 2>"$BB_DIR/tray.err" </dev/null &
  TB_JOB=$!
  tb_wait '[[ -s "$BB_DIR/tray.pid" ]]'
  TB_PID=$(cat "$BB_DIR/tray.pid")
  TB_PIDS+=("$TB_PID")
  TB_NAME="org.kde.StatusNotifierItem-$TB_PID-1"
}

tb_sni() { "$TB_SNI" "$@"; }
