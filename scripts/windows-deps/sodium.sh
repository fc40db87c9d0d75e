#!/usr/bin/env bash
# libsodium for the Windows build: Debian builds no mingw package of it, so it is built here
# from Debian's own libsodium source package (apt-get source; no other download) into a static
# library under build/windows-deps/sodium/{include,lib}, which cmake/mingw-w64-x86_64.cmake
# searches. Built once: a later run finds the library and returns at once.
#   scripts/windows-deps/sodium.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
prefix=$root/build/windows-deps/sodium
[ -f "$prefix/lib/libsodium.a" ] && [ -f "$prefix/include/sodium.h" ] && exit 0

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

# apt-get source needs a deb-src entry, which a fresh Debian 12 lacks (its debian.sources says
# Types: deb only). One is added beside each stanza of Debian's own archive, in a file of ours,
# so the system's own files stay as they were. Written whole and then moved in place: apt never
# reads half of it.
has_deb_src() {
  grep -rhqsE '^(deb-src |Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/ 2>/dev/null
}
if ! has_deb_src; then
  added=/etc/apt/sources.list.d/vuv-deb-src.sources
  echo "sodium.sh: adding Debian's source entries ($added)"
  staged=$(mktemp)
  {
    # One-line entries: each "deb URI SUITE COMPONENTS" as a deb-src stanza.
    grep -hsE '^deb [^[]' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null | grep 'debian\.org' |
      awk '{ printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents:", $2, $3;
             for (i = 4; i <= NF; i++) printf " %s", $i; printf "\n\n" }'
    # deb822 stanzas: the same stanza with its Types: deb made deb-src.
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] && [ "$f" != "$added" ] || continue
      awk 'BEGIN { RS = ""; ORS = "\n\n" } /(^|\n)Types:[^\n]*deb/ && /debian\.org/ {
             sub(/Types:[^\n]*/, "Types: deb-src"); print }' "$f"
    done
  } >"$staged"
  [ -s "$staged" ] || { rm -f "$staged"; echo "sodium.sh: no Debian archive entry to add a deb-src beside" >&2; exit 1; }
  chmod 644 "$staged"
  "${sudo_cmd[@]}" mv "$staged" "$added"
  "${sudo_cmd[@]}" apt-get update -q
fi

# dpkg-source unpacks the package; its source holds no configure script (Debian's build makes it
# with autoreconf, as here); the cross compiler builds it.
missing=()
for p in dpkg-dev make autoconf automake libtool g++-mingw-w64-x86-64-posix; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "sodium.sh: installing ${missing[*]}"
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

work=$root/build/windows-deps/sodium-source
rm -rf "$work"
mkdir -p "$work"
cd "$work"
echo "sodium.sh: fetching Debian's libsodium source package"
apt-get source -q libsodium >apt-source.log 2>&1 || { cat apt-source.log >&2; exit 1; }
src=$(find . -maxdepth 1 -mindepth 1 -type d -name 'libsodium-*' | head -n 1)
[ -n "$src" ] || { echo "sodium.sh: apt-get source unpacked no libsodium-* folder" >&2; exit 1; }

# Static only (the programs carry no DLLs), built by the package's own configure for mingw.
(cd "$src" && autoreconf -fi >../autoreconf.log 2>&1) ||
  { echo "sodium.sh: autoreconf failed (build/windows-deps/sodium-source/autoreconf.log)" >&2; exit 1; }
mkdir build
(cd build &&
  "../$src/configure" --host=x86_64-w64-mingw32 CC=x86_64-w64-mingw32-gcc-posix --prefix="$prefix" \
    --disable-shared --enable-static --disable-dependency-tracking >configure.log 2>&1 &&
  make -j4 >make.log 2>&1 && make install >install.log 2>&1) ||
  { echo "sodium.sh: building libsodium failed (build/windows-deps/sodium-source/build/*.log)" >&2; exit 1; }
echo "sodium.sh: built $prefix/lib/libsodium.a from $(basename "$src")"
