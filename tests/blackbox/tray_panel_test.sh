#!/bin/bash
# fenlo-tray under a real tray host: Xvfb with xfce4-panel, whose systray
# plugin is the status-notifier watcher and host, on a private session bus.
# dbus-monitor shows the panel picking the item up: it registers it, reads
# its properties and fetches its menu.
source "$(dirname "$0")/harness.sh"
source "$(dirname "$0")/traybus.sh"
for tool in Xvfb xfce4-panel dbus-monitor; do
  if ! command -v "$tool" >/dev/null; then
    echo "skip: $tool is not installed (scripts/install-deps.sh installs it)"
    exit 77
  fi
done
bb_init
bb_fake ip 'exit 1'
bb_fake systemctl 'exit 1'
bb_fake pacman 'exit 1'
bb_fake dpkg 'exit 1'

# One panel holding only the systray plugin; with a configuration present
# the panel asks nothing on its first start.
export XDG_CONFIG_HOME="$BB_DIR/config" XDG_CACHE_HOME="$BB_DIR/cache" XDG_DATA_HOME="$BB_DIR/data"
export XDG_RUNTIME_DIR="$BB_DIR/runtime" NO_AT_BRIDGE=1 GTK_A11Y=none
mkdir -p "$XDG_CONFIG_HOME/xfce4/xfconf/xfce-perchannel-xml" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
cat >"$XDG_CONFIG_HOME/xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="size" type="uint" value="48"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
XML

Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$BB_DIR/display" 2>"$BB_DIR/xvfb.log" &
TB_PIDS+=($!)
wait_for 5 "Xvfb to start" test -s "$BB_DIR/display" || { cat "$BB_DIR/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(cat "$BB_DIR/display")"
tb_bus
dbus-monitor >"$BB_DIR/monitor.log" 2>&1 &
TB_PIDS+=($!)
xfce4-panel --disable-wm-check >"$BB_DIR/panel.log" 2>&1 &
TB_PIDS+=($!)
bus_names() { busctl --address="$DBUS_SESSION_BUS_ADDRESS" list --no-legend 2>/dev/null | awk '{ print $1 }'; }
watcher_on_bus() { bus_names | grep -qx org.kde.StatusNotifierWatcher; }
wait_for 20 "the panel's watcher on the bus" watcher_on_bus
assert_contains "$(bus_names)" "org.kde.StatusNotifierWatcher" "the panel's systray plugin is the watcher"

tb_tray
# Method calls and signals that concern the item, one line each.
seen() {
  grep -E "^(method call|signal)" "$BB_DIR/monitor.log" |
    grep -E 'path=/(StatusNotifierItem|MenuBar);|member=(RegisterStatusNotifierItem|StatusNotifierItemRegistered)$' |
    sed -E 's/ time=[0-9.]+//; s/ serial=[0-9]+//; s/sender=:[0-9.]+/sender=X/; s/destination=:[0-9.]+/destination=X/' |
    sort -u
}
menu_fetched() { seen | grep -q "member=GetLayout"; }
wait_for 20 "the panel to fetch the menu" menu_fetched
calls=$(seen)
for want in \
  "destination=org.kde.StatusNotifierWatcher path=/StatusNotifierWatcher; interface=org.kde.StatusNotifierWatcher; member=RegisterStatusNotifierItem" \
  "path=/StatusNotifierWatcher; interface=org.kde.StatusNotifierWatcher; member=StatusNotifierItemRegistered" \
  "path=/StatusNotifierItem; interface=org.freedesktop.DBus.Properties; member=GetAll" \
  "path=/MenuBar; interface=com.canonical.dbusmenu; member=GetLayout"; do
  assert_contains "$calls" "$want" "bus traffic: ${want##*member=}"
done
assert_not_contains "$(cat "$BB_DIR/tray.err")" "no status-notifier watcher" "the tray found the panel's watcher"

tb_sni click "$TB_NAME" 10
wait "$TB_JOB"
assert_eq "$?" "0" "Quit ends the tray under the panel"
bb_done
