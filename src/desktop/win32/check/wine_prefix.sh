#!/bin/sh
# Makes the Wine prefix $WINEPREFIX ready for the backend's tests and screenshots: created once
# (about 10 s), with the caption-button and dialog fonts from fonts-wine and the CJK font in its
# Fonts folder, and the CJK face standing in for the Chinese faces the dialog font links to
# (as on Windows, where the dialog font takes the characters it lacks from a Chinese face). Also builds the zh_CN.UTF-8 locale into
# $LOCPATH when the system has none, so Wine can run in a Chinese locale.
set -e
: "${WINEPREFIX:?}"
if [ -n "$LOCPATH" ] && [ ! -d "$LOCPATH/zh_CN.UTF-8" ] && ! LC_ALL=C locale -a | grep -qi '^zh_CN.utf8$'; then
  mkdir -p "$LOCPATH"
  localedef -i zh_CN -f UTF-8 "$LOCPATH/zh_CN.UTF-8"
fi
# (Wine's menu builder off: it would write into the user's own menus.)
export WINEDEBUG=-all WINEDLLOVERRIDES="winemenubuilder.exe=d"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  /usr/lib/wine/wine64 wineboot --init >"$WINEPREFIX.log" 2>&1 || true
  wineserver -w
fi
fonts="$WINEPREFIX/drive_c/windows/Fonts"
mkdir -p "$fonts"
for f in /usr/share/wine/fonts/marlett.ttf /usr/share/wine/fonts/tahoma.ttf /usr/share/wine/fonts/tahomabd.ttf \
         /usr/share/fonts/truetype/wqy/wqy-microhei.ttc; do
  [ -f "$fonts/$(basename "$f")" ] || cp "$f" "$fonts/"
done
if ! grep -q "WenQuanYi" "$WINEPREFIX/user.reg"; then
  # Wine links its dialog face (Tahoma) to Windows' Chinese faces by name: those names stand
  # for the CJK font here.
  cat >"$WINEPREFIX/fontlink.reg" <<'REG'
REGEDIT4

[HKEY_CURRENT_USER\Software\Wine\Fonts\Replacements]
"SimSun"="WenQuanYi Micro Hei"
"Microsoft YaHei UI"="WenQuanYi Micro Hei"
REG
  /usr/lib/wine/wine64 regedit "$WINEPREFIX/fontlink.reg" >>"$WINEPREFIX.log" 2>&1
  wineserver -w
fi
