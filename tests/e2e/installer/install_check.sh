#!/usr/bin/env bash
# velcsp-setup.exe run silently in a fresh 32-bit Wine prefix: the programs
# land in Program Files, the provider is registered and a program outside
# the install folder acquires it by name (with the installed device service
# running), and the silent uninstaller leaves no file and no registry key of
# ours.
# Arguments: the folder of the Windows programs, a work folder.
set -euo pipefail
bin=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
export WINEPREFIX=$work/prefix WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
install_dir="$WINEPREFIX/drive_c/Program Files/velcsp"
ours='velcsp|Quen Cryptographic|Vel_CSP'

fail() { echo "FAIL: $*" >&2; exit 1; }
# Waits for every process of the prefix (the uninstaller runs from a copy).
settle() { wineserver -w; }
stop_prefix() { wineserver -k 2>/dev/null || true; }
trap stop_prefix EXIT
registry_keys() { cat "$WINEPREFIX/system.reg" "$WINEPREFIX/user.reg" | grep '^\[' | sed 's/ [0-9]*$//' | sort; }

wineboot -i >/dev/null 2>&1
settle
registry_keys > keys-before.txt
find "$WINEPREFIX/drive_c" -type f | sort > files-before.txt

wine "$bin/velcsp-setup.exe" /S
settle
for program in velcsp.dll devsvc.exe tokentool.exe uninstall.exe; do
  [ -f "$install_dir/$program" ] || fail "$program is not installed"
done
grep -q 'velcsp token provider' "$WINEPREFIX/system.reg" || fail "no uninstall entry"
[ "$(wine "$install_dir/tokentool.exe" --version | tr -d '\r')" = "tokentool 2.0.0" ] ||
  fail "the installed tool does not run"

# A folder with nothing of ours beside the program.
mkdir -p "$work/elsewhere"
cp "$bin/acquire_by_name.exe" "$work/elsewhere/"
wine "$install_dir/devsvc.exe" --state "Z:${work//\//\\}\\state" --tokens 1 &
devsvc_pid=$!
acquired=$(wine "$work/elsewhere/acquire_by_name.exe" | tr -d '\r') || true
kill "$devsvc_pid" 2>/dev/null || true
wait "$devsvc_pid" 2>/dev/null || true
settle
[ "$acquired" = "Quen Cryptographic Service Provider v2.0.0" ] ||
  fail "CryptAcquireContextA by the provider's name gave \"$acquired\""

wine "$install_dir/uninstall.exe" /S
settle
[ ! -e "$install_dir" ] || fail "the uninstaller left $(ls "$install_dir")"
registry_keys > keys-after.txt
find "$WINEPREFIX/drive_c" -type f | sort > files-after.txt
if grep -E -i -q "$ours" "$WINEPREFIX/system.reg" "$WINEPREFIX/user.reg"; then
  fail "registry entries of ours are left: $(grep -E -i "$ours" "$WINEPREFIX"/*.reg)"
fi
# Wine's software provider keeps its key store under Software\Wine (made
# with the first container anyone opens): the store is Wine's, not ours.
added_keys=$(comm -13 keys-before.txt keys-after.txt | grep -v -F '[Software\\Wine\\' || true)
[ -z "$added_keys" ] || fail "registry keys were added: $added_keys"
added_files=$(comm -13 files-before.txt files-after.txt | grep -v -E '/(temp|Temp)/' || true)
[ -z "$added_files" ] || fail "files were left: $added_files"
echo "installed and uninstalled without a trace"
