#!/usr/bin/env bash
# Settings of the test prefix that make the dialogs look as a user sees them:
# the dialogs' font mapped to an installed CJK font, captions drawn by Wine.
# The font is the face with the pixel strikes, as SimSun has them: at dialog
# sizes the outline face is drawn without grey and loses strokes.
set -euo pipefail
prefix=$1
reg=$(mktemp --suffix=.reg)
trap 'rm -f "$reg"' EXIT
{ printf '\xff\xfe'
  printf '%s\r\n' 'Windows Registry Editor Version 5.00' '' \
    '[HKEY_CURRENT_USER\Software\Wine\Fonts\Replacements]' \
    '"宋体"="WenQuanYi Zen Hei Sharp"' '"SimSun"="WenQuanYi Zen Hei Sharp"' '' \
    '[HKEY_CURRENT_USER\Software\Wine\X11 Driver]' '"Managed"="N"' '' |
    iconv -f UTF-8 -t UTF-16LE; } > "$reg"
WINEPREFIX="$prefix" WINEDEBUG=-all DISPLAY= wine regedit /S "Z:${reg//\//\\}" >/dev/null 2>&1
WINEPREFIX="$prefix" wineserver -w
