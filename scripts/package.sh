#!/usr/bin/env bash
# Builds the Debian packages fenlo_VERSION_ARCH.deb (tool, daemon, units)
# and fenlo-tray_VERSION_ARCH.deb (the desktop's tray icon) into
# ${FENLO_PACKAGE_DIR:-build/package} with debhelper, from a copy of the
# tracked source tree with packaging/debian as its debian/ directory (a
# clean tree, so nothing of a local build leaks in). FENLO_PREBUILT=DIR
# packages the programs of an existing build directory instead of building
# them again with Debian's flags. Prints the two packages' paths, one a line,
# fenlo's first.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=${FENLO_PACKAGE_DIR:-$root/build/package}
version=$(dpkg-parsechangelog -l packaging/debian/changelog -S Version)
src=$out/fenlo-$version

rm -rf "$src"
mkdir -p "$src"
if git -C "$root" rev-parse --git-dir >/dev/null 2>&1; then
  git -C "$root" ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$src"
else
  tar -C "$root" --exclude=./build --exclude='./build-*' -cf - . | tar -C "$src" -xf -
fi
cp -r packaging/debian "$src/debian"
[[ -n ${FENLO_PREBUILT:-} ]] && export FENLO_PREBUILT=$(cd "$FENLO_PREBUILT" && pwd)

(cd "$src" && dpkg-buildpackage -b -us -uc --no-sign -j"$(nproc)" >"$out/build.log" 2>&1) || {
  tail -n 40 "$out/build.log" >&2
  exit 1
}
rm -rf "$src"
for name in fenlo fenlo-tray; do ls "$out/${name}_${version}"_*.deb; done
