#!/usr/bin/env bash
# SQLite for the Windows build: Debian builds no mingw package of it, so it is built here from
# Debian's own sqlite3 source package (apt-get source; no other download) into a static library
# under build/windows-deps/sqlite/{include,lib}, which cmake/mingw-w64-x86_64.cmake searches.
# Built once: a later run finds the library and returns at once.
#   scripts/windows-deps/sqlite.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
prefix=$root/build/windows-deps/sqlite
[ -f "$prefix/lib/libsqlite3.a" ] && [ -f "$prefix/include/sqlite3.h" ] && exit 0

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

# apt-get source needs a deb-src entry; a fresh Debian 12 has none (its debian.sources lists
# Types: deb only). They are added in a file of ours, so that the system's own files stay as
# they were.
has_deb_src() {
  grep -rhqsE '^(deb-src |Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/ 2>/dev/null
}
# The source entries for the deb entries of Debian's own archives (another repository may
# serve no source packages, and apt-get update would fail on it).
deb_src_entries() {
  # One-line entries: "deb [options] URI SUITE COMPONENTS" as a deb-src stanza.
  { grep -hsE '^deb .*debian\.org' /etc/apt/sources.list /etc/apt/sources.list.d/*.list || true; } |
    sed -E 's/ \[[^]]*\]//' |
    awk '{ printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents:", $2, $3;
           for (i = 4; i <= NF; i++) printf " %s", $i; printf "\n\n" }'
  # deb822 stanzas: the same stanza with its Types: deb made deb-src.
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && [ "$f" != "$1" ] || continue
    awk 'BEGIN { RS = ""; ORS = "\n\n" } /(^|\n)Types:[^\n]*deb/ && /URIs:[^\n]*debian\.org/ {
           sub(/Types:[^\n]*/, "Types: deb-src"); print }' "$f"
  done
}
if ! has_deb_src; then
  added=/etc/apt/sources.list.d/vuv-deb-src.sources
  echo "sqlite.sh: adding Debian's source entries ($added)"
  deb_src_entries "$added" | "${sudo_cmd[@]}" tee "$added" >/dev/null
  [ -s "$added" ] || { echo "sqlite.sh: no entry of Debian's archives found to add a deb-src beside" >&2; exit 1; }
  "${sudo_cmd[@]}" apt-get update -q
fi

# dpkg-source unpacks the package; tclsh generates the amalgamation (sqlite3.c).
missing=()
for p in dpkg-dev tcl gcc make g++-mingw-w64-x86-64-posix; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "sqlite.sh: installing ${missing[*]}"
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

work=$root/build/windows-deps/sqlite-source
rm -rf "$work"
mkdir -p "$work"
cd "$work"
echo "sqlite.sh: fetching Debian's sqlite3 source package"
apt-get source -q sqlite3 >apt-source.log 2>&1 || { cat apt-source.log >&2; exit 1; }
src=$(find . -maxdepth 1 -mindepth 1 -type d -name 'sqlite3-*' | head -n 1)
[ -n "$src" ] || { echo "sqlite.sh: apt-get source unpacked no sqlite3-* folder" >&2; exit 1; }

# The amalgamation is generated on the build machine (its generators run here), then compiled
# once for Windows.
mkdir native
(cd native && "../$src/configure" --disable-tcl >configure.log 2>&1 && make -j4 sqlite3.c sqlite3.h >make.log 2>&1) ||
  { echo "sqlite.sh: generating the amalgamation failed (see $work/native/*.log)" >&2; exit 1; }

mkdir -p "$prefix/include" "$prefix/lib"
# Threads as Windows has them (the store is used from the burn's worker threads); no extension
# loading (nothing outside VUV is ever loaded into the store's process).
x86_64-w64-mingw32-gcc-posix -O2 -c native/sqlite3.c -o sqlite3.o \
  -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION -DSQLITE_DEFAULT_FOREIGN_KEYS=1
x86_64-w64-mingw32-ar rcs "$prefix/lib/libsqlite3.a" sqlite3.o
cp native/sqlite3.h "$prefix/include/"
cd "$root"
rm -rf "$work"  # the unpacked package and its generated sources, some 180 MB
echo "sqlite.sh: built $prefix/lib/libsqlite3.a from $(basename "$src")"
