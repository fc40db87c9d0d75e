#!/usr/bin/env bash
# Builds the Debian package, installs it into a fresh Debian 12 system made with debootstrap
# and checks that it works there: `vuv --version`, the udev rule, the user guide, and a headless
# start with the virtual emulator. Needs root and the Debian mirror; takes several minutes.
# Usage: scripts/check-package.sh [chroot folder]   (default: a new temporary folder)
set -euo pipefail
cd "$(dirname "$0")/.."
root=${1:-$(mktemp -d /tmp/vuv-chroot.XXXXXX)}
command -v debootstrap >/dev/null || apt-get install -y -q debootstrap
cmake --preset default >/dev/null
cmake --build --preset default --target vuv vuv-emu vuv-image vuv-dbg vuv-burn user-guide >/dev/null
(cd build/default && cpack -G DEB >/dev/null)
deb=$(ls build/default/vuv_*_amd64.deb | head -n 1)

[ -x "$root/bin/bash" ] || debootstrap --variant=minbase bookworm "$root" http://deb.debian.org/debian
cp "$deb" "$root/tmp/vuv.deb"
mount --bind /proc "$root/proc"
trap 'umount "$root/proc"' EXIT
chroot "$root" bash -euc '
  apt-get update -q >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends /tmp/vuv.deb >/dev/null
  echo "installed: $(dpkg-query -W vuv)"
  vuv --version
  ls -l /usr/lib/udev/rules.d/70-vuv.rules
  ls -l /usr/share/doc/vuv/user-guide.html /usr/share/doc/vuv/screenshots/main.png
  QT_QPA_PLATFORM=offscreen timeout 3 vuv --virtual-emulator --no-hid --log-stdout --port 18555 2>/dev/null | head -n 8 || true
'
