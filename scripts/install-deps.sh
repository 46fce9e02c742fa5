#!/usr/bin/env bash
# Installs every build, test and demo dependency from Debian's packages.
# CI runs this on a fresh machine, so it must stay complete and idempotent.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  clang-14 clang-tidy-14 libclang-rt-14-dev
  libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libfyaml-dev
  libcli11-dev libfmt-dev libsdbus-c++-dev libpng-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  lld openssl gpg faketime jq iproute2 iputils-ping util-linux libxml2-utils nebula systemd systemd-container time strace
  dbus-daemon dbus-bin xvfb xfce4-panel
  debhelper dpkg-dev lintian scdoc groff-base logrotate zsh
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The boot case installs systemd-resolved inside its container only (here it
# would take over the machine's DNS), so only its package is fetched, of
# the installed systemd's version, into apt's cache.
systemd_version=$(dpkg-query -W -f='${Version}' systemd)
if ! ls /var/cache/apt/archives/systemd-resolved_"${systemd_version//:/%3a}"_*.deb >/dev/null 2>&1; then
  (cd /var/cache/apt/archives && apt-get download -qq -o APT::Sandbox::User=root "systemd-resolved=$systemd_version")
fi
