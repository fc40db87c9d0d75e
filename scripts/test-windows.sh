#!/usr/bin/env bash
# The Windows build, checked on Linux: installs what is missing, cross-compiles the `windows`
# preset (mingw-w64), runs every test program through ctest under Wine, builds the installer
# and the zip (build/vuv-<version>-win64.exe and .zip), installs the installer silently under
# Wine, runs the installed vuv.exe --version and uninstalls it silently (nothing may remain);
# then vuv.exe burns a program for a debugger client from Linux (scripts/smoke-windows.sh) and
# the installer's pages are clicked through (scripts/installer-shots.sh); screenshots in
# build/windows/screenshots.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$root/build/windows
start=$(date +%s)

packages=(cmake ninja-build g++-mingw-w64-x86-64-posix wine wine64 fonts-wine nsis googletest xvfb xauth fonts-wqy-microhei locales
          gputils imagemagick xdotool x11-utils cmark-gfm)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  echo "test-windows: installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Wine in a Chinese locale, as the program's users run it; the locale is built into the build
# folder when the system has none (no change to the system).
export LOCPATH=$root/build/locale
if ! LC_ALL=C locale -a 2>/dev/null | grep -qi '^zh_CN.utf8$' && [ ! -d "$LOCPATH/zh_CN.UTF-8" ]; then
  mkdir -p "$LOCPATH"
  localedef -i zh_CN -f UTF-8 "$LOCPATH/zh_CN.UTF-8"
fi
export LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8
# Wine's menu builder stays off in every prefix made here: it would write the prefix's programs
# and file types into the user's own menus, outside the build folder.
export WINEDEBUG=-all WINEPREFIX=$build/wine-prefix WINEDLLOVERRIDES="winemenubuilder.exe=d"

bash "$root/scripts/windows-deps/sodium.sh"  # libsodium for mingw, built once from Debian's source package
bash "$root/scripts/windows-deps/sqlite.sh"
source "$root/scripts/compiler-cache.sh"
cmake --preset windows "${cache_flags[@]}" >/dev/null
# The prefix and Wine's server first (test discovery runs each program under Wine while building).
"$build/wine-run.sh" cmd /c exit >/dev/null 2>&1 || true
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
cmake --build --preset windows
built=$(date +%s)

echo "== tests under Wine"
# The native backend's tests open windows: Wine draws them on a virtual display.
# Each test runs once. Wine now and then fails to start a program at all (it ends at once with
# no output), and about once in 2,500 programs one prints its whole passing result and then dies
# in Wine's loader at its end (the _dl_fini assertion): the launcher tells these apart from a
# failed test and starts only such a program again, saying so (listed and counted below).
# Wine's desktop process takes the display of the server it starts with: the server that served
# the build (no display) ends, and a new one starts inside the virtual display.
wineserver -k >/dev/null 2>&1 || true
restarts=$build/wine-restarts.log
rm -f "$restarts"
xvfb-run -a -s "-screen 0 1280x1024x24" sh -c '"$1/wine-run.sh" cmd /c exit >/dev/null 2>&1; VUV_WINE_RESTART_UNSTARTED=$2 ctest --preset windows -j2 --output-on-failure' \
  sh "$build" "$restarts" | tee "$build/ctest.log"
if [ -s "$restarts" ]; then
  echo "test-windows: $(wc -l <"$restarts") test programs met Wine's own fault and were started once more:"
  sed 's/^/  /' "$restarts"
fi
tested=$(date +%s)

echo "== installer and zip"
version=$(sed -n 's/^project(vuv VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
(cd "$build" && cpack -G "NSIS;ZIP" >/dev/null)
cp "$build/vuv-$version-win64.exe" "$build/vuv-$version-win64.zip" "$root/build/"
echo "built build/vuv-$version-win64.exe and build/vuv-$version-win64.zip"

echo "== silent install under Wine"
target='C:\VUV-test'
"$build/wine-run.sh" "$root/build/vuv-$version-win64.exe" /S "/D=$target"
# (no wineserver -w: the server is persistent; the installer has ended when it returns)
installed=$(WINEPREFIX=$WINEPREFIX /usr/lib/wine/wine64 winepath -u "$target" 2>/dev/null)
[ -f "$installed/bin/vuv.exe" ] || { echo "test-windows: the installer put no bin\\vuv.exe into $target" >&2; exit 1; }
shown=$("$build/wine-run.sh" "$target\\bin\\vuv.exe" --version)
echo "installed vuv.exe --version: $shown"
[[ "$shown" == vuv\ V* ]] || { echo "test-windows: the installed vuv.exe did not give its version" >&2; exit 1; }
for f in README.txt doc/user-guide.html doc/screenshots/main.png; do
  [ -f "$installed/$f" ] || { echo "test-windows: the installer put no $f into $target" >&2; exit 1; }
done

echo "== silent uninstall under Wine"
# What the installer wrote and the uninstaller must take back: the folder, the program's keys,
# its entry under Apps and its "Open with" entry for .hex files (the settings are kept when
# silent; vuv.exe --version wrote none).
keys=('HKLM\Software\VUV developers' 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\VUV'
      'HKCR\VUV.EmulationFile' 'HKCR\.hex')
left_over() {
  # (Under Wine the emptied folder itself now and then stays: the uninstaller's first copy is
  # still ending when its second one removes the folder.)
  [ -z "$(find "$installed" -mindepth 1 2>/dev/null)" ] ||
    echo "in the folder $target: $(cd "$installed" && find . -mindepth 1 | tr '\n' ' ')"
  for key in "${keys[@]}"; do
    "$build/wine-run.sh" reg query "$key" >/dev/null 2>&1 && echo "the registry key $key"
  done
  return 0
}
"$build/wine-run.sh" "$target\\Uninstall.exe" /S
# The uninstaller runs on from a copy in the temporary folder and the first one returns at once:
# it has about 30 s to take everything back.
for _ in $(seq 60); do
  remains=$(left_over)
  [ -z "$remains" ] && break
  sleep 0.5
done
if [ -n "$remains" ]; then
  echo "test-windows: the silent uninstall left:" >&2
  echo "$remains" | sed 's/^/  /' >&2
  exit 1
fi
echo "the uninstaller removed the folder and the registry keys"

packaged=$(date +%s)

echo "== vuv.exe with a debugger from Linux"
# The Linux debugger client: from the Linux build when there is one, else built here.
if [ ! -x build/ci/tools/vuv-dbg/vuv-dbg ] && [ ! -x build/default/tools/vuv-dbg/vuv-dbg ]; then
  bash scripts/setup.sh
  cmake --preset ci >/dev/null
  cmake --build --preset ci --target vuv-dbg
fi
wineserver -k >/dev/null 2>&1 || true
bash scripts/smoke-windows.sh
# The installer's pages a user clicks through: the licence page (with a sample licence) and the
# last page with "Run VUV" (scripts/installer-shots.sh, screenshots beside the others).
bash scripts/installer-shots.sh

done_at=$(date +%s)
echo "test-windows: build $((built - start)) s, tests $((tested - built)) s, packages and install $((packaged - tested)) s," \
     "vuv.exe with a debugger and the installer's pages $((done_at - packaged)) s, all $((done_at - start)) s"
