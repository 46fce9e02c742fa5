#!/bin/bash
# The Debian packages of this build (scripts/package.sh with the programs
# just built): fenlo for every machine, fenlo-tray for a desktop. lintian
# finds no error in either; the server package recommends nothing of a
# desktop; in the sandbox dpkg installs both with the right modes, enables
# the daemon's unit and not the mesh's, systemd-analyze accepts both units,
# the programs run from their places; removal keeps /etc/fenlo, purge
# deletes it.
source "$(dirname "$0")/harness.sh"
for tool in dpkg-buildpackage dh lintian scdoc; do
  command -v "$tool" >/dev/null || { echo "skip: $tool is missing (scripts/install-deps.sh installs it)"; exit 77; }
done
# dpkg also writes the units (/lib is /usr/lib), man pages, completions and
# its own database.
BB_OVERLAID+=(/usr/sbin /usr/share /usr/lib)
src=$(cd "$(dirname "$0")/../.." && pwd)

pkgdir=$(mktemp -d /tmp/fenlo-pkg.XXXXXX)
on_exit rm -rf "$pkgdir"
debs=$(FENLO_PACKAGE_DIR=$pkgdir FENLO_PREBUILT=$FENLO_BUILD_DIR "$src/scripts/package.sh")
assert_eq "$?" "0" "package.sh builds the packages"
deb=$(sed -n 1p <<<"$debs")
tray=$(sed -n 2p <<<"$debs")
assert_eq "$(dpkg-deb -f "$deb" Package) $(dpkg-deb -f "$tray" Package)" "fenlo fenlo-tray" "package.sh prints fenlo, then fenlo-tray"
version=$("$FENLO_BUILD_DIR/cmd/fenlo/fenlo" version --short)
assert_eq "$(dpkg-deb -f "$deb" Version) $(dpkg-deb -f "$tray" Version)" "$version $version" \
  "packages' version is the programs' version"
assert_contains "$(dpkg-deb -f "$deb" Depends)" "libssl3" "Depends computed from the binaries"
assert_contains "$(dpkg-deb -f "$tray" Depends)" "fenlo (= $version)" "the tray needs the tool of its own version"
for pkg in "$deb" "$tray"; do
  name=$(dpkg-deb -f "$pkg" Package)
  lintian --fail-on error,warning "$pkg" >"$pkgdir/lintian-$name" 2>&1
  assert_eq "$?" "0" "lintian: no error or warning in $name"
  assert_eq "$(grep '^[EW]: ' "$pkgdir/lintian-$name")" "" "lintian: no E: or W: tag in $name"
done

# A server gets nothing of a desktop: no desktop tool among what fenlo asks
# for, and the tray with everything that belongs to it in its own package.
assert_eq "$(dpkg-deb -f "$deb" Recommends)" "logrotate, nebula, systemd-resolved" "fenlo recommends the mesh's tools"
desktop='libnotify-bin|xdg-utils|x11-|xterm|terminal|gnome|kde|xfce|libgtk|dbus-x11'
assert_eq "$(dpkg-deb -f "$deb" Depends Recommends | grep -Eo "$desktop" || true)" "" \
  "fenlo depends on and recommends no desktop package"
assert_eq "$(dpkg-deb -f "$tray" Recommends)" "libnotify-bin, xdg-utils" "the tray recommends the desktop's tools"
assert_eq "$(dpkg-deb -c "$deb" | grep -c 'tray\|xdg\|icons' || true)" "0" "fenlo holds nothing of the tray"
assert_eq "$(dpkg-deb -c "$tray" | awk '{print $6}' | grep -v '/$')" "./etc/xdg/autostart/fenlo-tray.desktop
./usr/bin/fenlo-tray
./usr/share/doc/fenlo-tray/changelog.gz
./usr/share/doc/fenlo-tray/copyright
./usr/share/icons/hicolor/128x128/apps/fenlo.png
./usr/share/man/man1/fenlo-tray.1.gz" "fenlo-tray holds the tray, its autostart entry, icon and manual page"
cp "$deb" "$pkgdir/fenlo.deb"
cp "$tray" "$pkgdir/fenlo-tray.deb"

bb_init
# The maintainer scripts talk to the service manager when one runs: these
# stand-ins keep the real one out of it. Enabling works on the files alone
# (systemctl --root=/ preset), so that part is the real systemctl's.
real_systemctl=$(command -v systemctl)
bb_fake systemctl 'case "$*" in *--root=*) exec '"$real_systemctl"' "$@" ;; esac'
bb_fake deb-systemd-invoke 'exit 0'
bb_run dpkg -i "$pkgdir/fenlo.deb" "$pkgdir/fenlo-tray.deb"
assert_eq "$(bb_status)" "0" "dpkg -i succeeds"

bb_run stat -c '%a %U:%G %n' /usr/bin/fenlo /usr/sbin/fenlo-agentd /usr/sbin/fenlo-agentd-worker /usr/bin/fenlo-tray \
  /lib/systemd/system/fenlo-agentd.service /lib/systemd/system/nebula-fenlo.service \
  /etc/xdg/autostart/fenlo-tray.desktop /etc/logrotate.d/fenlo-agent \
  /usr/share/bash-completion/completions/fenlo /usr/share/zsh/vendor-completions/_fenlo \
  /usr/share/fish/vendor_completions.d/fenlo.fish /usr/share/man/man1/fenlo.1.gz \
  /usr/share/man/man1/fenlo-tray.1.gz /usr/share/man/man8/fenlo-agentd.8.gz /usr/share/doc/fenlo/copyright
assert_eq "$(bb_stdout)" "755 root:root /usr/bin/fenlo
755 root:root /usr/sbin/fenlo-agentd
755 root:root /usr/sbin/fenlo-agentd-worker
755 root:root /usr/bin/fenlo-tray
644 root:root /lib/systemd/system/fenlo-agentd.service
644 root:root /lib/systemd/system/nebula-fenlo.service
644 root:root /etc/xdg/autostart/fenlo-tray.desktop
644 root:root /etc/logrotate.d/fenlo-agent
644 root:root /usr/share/bash-completion/completions/fenlo
644 root:root /usr/share/zsh/vendor-completions/_fenlo
644 root:root /usr/share/fish/vendor_completions.d/fenlo.fish
644 root:root /usr/share/man/man1/fenlo.1.gz
644 root:root /usr/share/man/man1/fenlo-tray.1.gz
644 root:root /usr/share/man/man8/fenlo-agentd.8.gz
644 root:root /usr/share/doc/fenlo/copyright" "installed files and modes"
assert_eq "$(readlink "$(bb_upper /etc)/systemd/system/multi-user.target.wants/fenlo-agentd.service")" \
  "/lib/systemd/system/fenlo-agentd.service" "the unit is enabled"
assert_eq "$(find "$(bb_upper /etc)" -name 'nebula-fenlo.service*')" "" "the mesh's unit is left to fenlo join"

bb_run /usr/bin/fenlo version --short
assert_eq "$(bb_stdout)" "$("$FENLO_BUILD_DIR/cmd/fenlo/fenlo" version --short)" "fenlo version runs from /usr/bin"
bb_run bash -c 'source /usr/share/bash-completion/completions/fenlo; COMP_WORDS=(fenlo jo); COMP_CWORD=1; _fenlo; echo "${COMPREPLY[*]}"'
assert_eq "$(bb_stdout)" "join" "the installed bash completion completes"

for unit in fenlo-agentd.service nebula-fenlo.service; do
  bb_run systemd-analyze verify "/lib/systemd/system/$unit"
  assert_eq "$(bb_status) $(bb_stderr)" "0 " "systemd-analyze verify accepts $unit"
done
bb_run systemd-analyze security --offline=yes --threshold=40 /lib/systemd/system/fenlo-agentd.service
assert_eq "$(bb_status)" "0" "the unit's exposure stays at 4.0 or below"
assert_contains "$(bb_stdout)" "Overall exposure level for fenlo-agentd.service" "systemd-analyze security rates the unit"

for page in man1/fenlo.1 man1/fenlo-tray.1 man8/fenlo-agentd.8; do
  bb_run bash -c "zcat /usr/share/man/$page.gz | groff -ww -z -man"
  assert_eq "$(bb_status) $(bb_stderr)" "0 " "groff -ww finds nothing in $page"
done
bb_run logrotate --debug /etc/logrotate.d/fenlo-agent
assert_eq "$(bb_status)" "0" "logrotate reads the rule"

# Removal keeps the machine's identity; purge deletes it.
bb_sh 'mkdir -p /etc/fenlo/tls /var/lib/fenlo && echo "role: laptop" >/etc/fenlo/fenlo.yaml && touch /var/lib/fenlo/identity.json'
bb_run dpkg -r fenlo
[[ $(bb_status) != 0 ]] && bb_pass "dpkg -r fenlo refuses while the tray needs it" || bb_fail "fenlo removed under the tray"
bb_run dpkg -r fenlo-tray fenlo
assert_eq "$(bb_status)" "0" "dpkg -r succeeds"
bb_run bash -c 'ls /usr/bin/fenlo /usr/sbin/fenlo-agentd 2>&1; ls /etc/fenlo /var/lib/fenlo'
assert_contains "$(bb_stdout)" "fenlo.yaml" "removal leaves /etc/fenlo"
assert_contains "$(bb_stdout)" "identity.json" "removal leaves /var/lib/fenlo"
assert_not_contains "$(bb_stdout)" "/usr/bin/fenlo
" "removal takes the programs"
# What enrolment and the daemon leave, recorded as the agent records it,
# for purge to take away with fenlo leave, run from the copy prerm kept
# since /usr/bin/fenlo is gone by then. A file the record does not name
# stays.
fleet_files="/usr/local/share/ca-certificates/fenlo-root-ca.crt /usr/local/share/ca-certificates/fenlo-web-root-ca.crt
  /etc/nebula/ca.crt /etc/nebula/host.crt /etc/nebula/host.key /etc/nebula/config.yml
  /etc/systemd/system/fenlo-resolved.service /etc/apt/sources.list.d/fenloarch.list /etc/apt/keyrings/fenloarch.asc
  /etc/systemd/system/fenlo-alloy.service /etc/alloy/config.alloy"
fleet_files=$(echo $fleet_files)  # one line, for the sandbox's command lines
bb_sh "for f in $fleet_files; do mkdir -p \$(dirname \$f) && echo fleet >\$f; done; echo mine >/etc/nebula/extra.yml"
digest=$(echo fleet | sha256sum | cut -d' ' -f1)
record() {
  local f kind
  for f in $fleet_files; do
    kind=file
    [[ $f == /usr/local/share/ca-certificates/* ]] && kind=anchor
    printf '{"kind":"%s","target":"%s","written":"%s"},\n' "$kind" "$f" "$digest"
    case $f in
      */config.yml) printf '{"kind":"unit-enabled","target":"nebula-fenlo.service"},\n{"kind":"unit-started","target":"nebula-fenlo.service"},\n' ;;
      */fenlo-resolved.service) printf '{"kind":"unit-enabled","target":"fenlo-resolved.service"},\n' ;;
      */fenlo-alloy.service) printf '{"kind":"unit-enabled","target":"fenlo-alloy"},\n' ;;
    esac
  done
}
printf '{"entries":[%s]}\n' "$(record | sed '$ s/,$//')" >"$BB_DIR/owned.json"
bb_sh "cp '$BB_DIR/owned.json' /var/lib/fenlo/owned.json"
assert_eq "$(bb_run test -x /var/lib/fenlo/purge/fenlo; bb_status)" "0" "removal keeps a copy of fenlo for the purge"
bb_fake update-ca-certificates 'exit 0'
: >"$BB_DIR/calls"
bb_run dpkg -P fenlo-tray fenlo
assert_eq "$(bb_status)" "0" "dpkg -P succeeds"
assert_contains "$(bb_stdout)" "✓ this machine has left the fleet" "purge runs fenlo leave"
assert_eq "$(bb_calls | grep -E '^(update-ca-certificates|systemctl (stop|disable) )')" \
  "systemctl stop fenlo-agentd.service
systemctl disable fenlo-alloy
systemctl disable fenlo-resolved.service
systemctl stop nebula-fenlo.service
systemctl disable nebula-fenlo.service
update-ca-certificates --fresh" "purge: the units stopped and disabled newest first, then the trust store refreshed"
bb_run bash -c "ls -d $fleet_files 2>/dev/null | wc -l"
assert_eq "$(bb_stdout)" "0" "purge leaves none of the fleet's files"
assert_eq "$(bb_sh 'cat /etc/nebula/extra.yml')" "mine" "purge leaves what the record does not name"
bb_run bash -c 'ls -d /etc/fenlo /var/lib/fenlo /etc/logrotate.d/fenlo-agent /etc/systemd/system/multi-user.target.wants/fenlo-agentd.service 2>/dev/null | wc -l'
assert_eq "$(bb_stdout)" "0" "purge removes /etc/fenlo, /var/lib/fenlo, the conffiles and the enablement"
bb_done
