#!/usr/bin/env bash
# The layers below the window never name the window's controls: no control number, no IDC_ or
# IDI_ name, no resource header, no button, icon, page, tab or progress bar. They tell the
# window what happened through their own typed events, and the window shows it.
set -euo pipefail
cd "$(dirname "$0")/.."
layers=(src/usb src/programming src/debug src/image src/session src/log src/production src/records src/line)
# A control number is written beside what it numbers ("button 1021", "control 1036"); a bare
# four-digit number is a word count or an address as often. "Pane" and "control" alone are the
# log's own words (its text model) and a character's.
pattern='\bID[CI]_[A-Z]|res/templates\.h|\bres::|\b(buttons?|icons?|check ?box(es)?|progress bar)\b'
pattern+='|\b(configuration|emulator|firmware|download|burn|debug|log) (page|tab)s?\b'
pattern+='|\b(button|control|pane|label|icon|page)s? [0-9]{4}\b'
pattern+='|_(buttons?|icons?|page|tab)\b|\b(button|icon|page|tab)_'
found=$(grep -rnEi --include='*.h' --include='*.cpp' "$pattern" "${layers[@]}" || true)
if [[ -n "$found" ]]; then
  echo "check-layers: a layer below src/app names the window's controls:" >&2
  echo "$found" >&2
  exit 1
fi
echo "check-layers: no layer below src/app names a control"
