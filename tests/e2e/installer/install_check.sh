#!/usr/bin/env bash
# velcsp-setup.exe run silently in a fresh Wine prefix, 64-bit (both modules:
# the 64-bit one in the install folder, the 32-bit one in its x86 subfolder,
# each registered in the registry view of its bits) or 32-bit (the 32-bit
# module alone, as on 32-bit Windows). /? installs
# nothing; a folder that holds other folders is refused as the install
# folder. A customer's install (the provider, the tool and the token
# manager): the programs, the README's and the manager's Start menu entries,
# the program list's publisher, version and size, the install folder's
# access list; no device service. An
# integrator's (/SIMULATOR /NOTOOL): devsvc.exe installed, named in
# DeviceServiceImage, started at logon and by the installer, so that a
# program outside the install folder acquires the provider by name at once;
# the uninstaller stops that service by its process id. Once more: a program
# posing as the device service is refused by the installed module, the
# installed devsvc.exe serves it, and the installed tool without a display
# says that its PIN dialog cannot come. Each silent uninstall leaves no file
# and no registry key of ours. Then into an existing folder that everyone may
# modify, with a bank's own device service named before: the folder is
# closed to others, the bank's setting stays.
# Arguments: win64 or win32, the folder of the 64-bit build's programs (and
# the installer), the folder of the 32-bit build's programs, a work folder.
set -euo pipefail
arch=$1
setup=$2/velcsp-setup.exe
bin32=$3
work=$4
# The helper programs of the prefix's own kind (a 32-bit prefix runs no 64-bit program).
bin=$2
[ "$arch" = win64 ] || bin=$bin32
[ -n "$work" ] && [ -f "$setup" ] || { echo "usage: $0 win64|win32 BIN64 BIN32 WORK" >&2; exit 2; }
rm -rf "$work"
mkdir -p "$work"
# Its lists of keys and files are its own: the two prefixes' runs may go at once.
cd "$work"
# Wine would make desktop menu entries of the Start menu links outside the prefix.
export WINEPREFIX=$work/prefix WINEARCH=$arch WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY
install_dir="$WINEPREFIX/drive_c/Program Files/velcsp"
service_key='HKLM\SOFTWARE\Velcsp'
ours='velcsp|Quen Cryptographic|Vel_CSP'

fail() { echo "FAIL: $*" >&2; exit 1; }
# Waits for every process of the prefix (the uninstaller runs from a copy).
settle() { wineserver -w; }
stop_prefix() { wineserver -k 2>/dev/null || true; }
trap stop_prefix EXIT
registry_keys() { cat "$WINEPREFIX/system.reg" "$WINEPREFIX/user.reg" | grep '^\[' | sed 's/ [0-9]*$//' | sort; }
# The data of a registry value as reg.exe reads it back (in the 32-bit view,
# or in the view given: 32 or 64); nothing when absent.
reg_value() {
  { wine reg query "$1" /v "$2" "/reg:${3:-32}" 2>/dev/null || true; } | tr -d '\r' |
    sed -n "s/^ *$2 *REG_[A-Z_]* *//p"
}
# The access lists of a folder and its files, read back from the Windows side
# and, since Wine keeps them as Unix modes, from the Unix side: nobody but
# the Administrators, SYSTEM and the owner may change them, users may read.
expect_protected() {
  local folder=$1 unix=$2 path
  wine "$bin/folder_access.exe" "$folder" | tr -d '\r' || fail "$folder is open: see above"
  while IFS= read -r -d '' path; do
    [ $((8#$(stat -c %a "$path") & 8#002)) -eq 0 ] ||
      fail "$path is writable for every Unix user ($(stat -c %a "$path"))"
  done < <(find "$unix" -print0)
}

wineboot -i >/dev/null 2>&1
settle
registry_keys > "$work/keys-before.txt"
find "$WINEPREFIX/drive_c" -type f | sort > "$work/files-before.txt"

# A folder that holds other programs' folders is refused unchanged: its list
# would reach their files.
shared_dir="$WINEPREFIX/drive_c/Apps"
mkdir -p "$shared_dir/Other"
touch "$shared_dir/Other/data"
modes() { find "$shared_dir" -printf '%m %p\n' | sort; }
modes > "$work/modes-before.txt"
if wine "$setup" /S '/D=C:\Apps'; then
  fail "the installer took a folder of other programs' folders as its own"
fi
settle
modes | cmp -s - "$work/modes-before.txt" || fail "the installer changed C:\\Apps: $(modes | diff "$work/modes-before.txt" -)"
[ ! -e "$install_dir" ] && [ ! -e "$shared_dir/velcsp.dll" ] || fail "the refused installer installed"
rm -r "$shared_dir"

# The help lists the switches and installs nothing (without a display its
# message box cannot show).
wine "$setup" '/?' || fail "velcsp-setup.exe /? failed"
settle
[ ! -e "$install_dir" ] || fail "velcsp-setup.exe /? installed"

uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\velcsp'
run_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Run'
start_menu="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/velcsp"
# The installed device service that answers the control pipe, or nothing.
service_pid() { { wine "$bin/devsvc.exe" control pid 2>/dev/null || true; } | tr -d '\r'; }
expect_no_trace() {
  [ ! -e "$install_dir" ] || fail "the uninstaller left $(ls "$install_dir")"
  [ ! -e "$start_menu" ] || fail "the uninstaller left the Start menu folder"
  [ -z "$(reg_value "$service_key" DeviceServiceImage)" ] || fail "DeviceServiceImage is left"
  [ -z "$(reg_value "$run_key" 'velcsp device service')" ] || fail "the logon start is left"
  registry_keys > "$work/keys-after.txt"
  find "$WINEPREFIX/drive_c" -type f | sort > "$work/files-after.txt"
  if grep -E -i -q "$ours" "$WINEPREFIX/system.reg" "$WINEPREFIX/user.reg"; then
    fail "registry entries of ours are left: $(grep -E -i "$ours" "$WINEPREFIX"/*.reg)"
  fi
  # Wine's software provider keeps its key store under Software\Wine, in the
  # view of the program's bits (made with the first container anyone opens):
  # the store is Wine's, not ours.
  local added_keys added_files
  added_keys=$(comm -13 "$work/keys-before.txt" "$work/keys-after.txt" |
               grep -v -E '^\[Software\\\\(Wow6432Node\\\\)?Wine\\\\' || true)
  [ -z "$added_keys" ] || fail "registry keys were added: $added_keys"
  # The simulated tokens' images are the user's, as a token is: they stay.
  added_files=$(comm -13 "$work/files-before.txt" "$work/files-after.txt" | grep -v -E '/(temp|Temp)/|/VelSim/' || true)
  [ -z "$added_files" ] || fail "files were left: $added_files"
}

provider_key='HKLM\SOFTWARE\Microsoft\Cryptography\Defaults\Provider\Quen Cryptographic Service Provider v2.0.0'
# The machine a PE file is built for, from its file header.
pe_machine() { od -An -tx2 -j $(($(od -An -tu4 -j 60 -N4 "$1") + 4)) -N2 "$1" | tr -d ' '; }
# The modules installed and registered, each in the view of its bits.
expect_modules() {
  [ "$(pe_machine "$install_dir/velcsp.dll")" = "${1}" ] || fail "the installed velcsp.dll is not for $arch"
  [ "$(reg_value "$provider_key" 'Image Path' "${arch#win}")" = 'C:\Program Files\velcsp\velcsp.dll' ] ||
    fail "the provider's Image Path in the ${arch#win}-bit view is \"$(reg_value "$provider_key" 'Image Path' "${arch#win}")\""
  if [ "$arch" = win64 ]; then
    [ "$(pe_machine "$install_dir/x86/velcsp.dll")" = 014c ] || fail "x86\\velcsp.dll is not the 32-bit module"
    [ "$(reg_value "$provider_key" 'Image Path' 32)" = 'C:\Program Files\velcsp\x86\velcsp.dll' ] ||
      fail "the provider's Image Path in the 32-bit view is \"$(reg_value "$provider_key" 'Image Path' 32)\""
  else
    [ ! -e "$install_dir/x86" ] || fail "a 32-bit Windows got an x86 folder"
  fi
}
machine=8664
[ "$arch" = win64 ] || machine=014c

# A customer's machine: the provider and the tool, no device service.
wine "$setup" /S
settle
for program in velcsp.dll tokentool.exe tokenmgr.exe README.txt integrators.txt examples/sign_transaction.c \
               uninstall.exe; do
  [ -f "$install_dir/$program" ] || fail "$program is not installed"
done
expect_modules $machine
for program in tokentool.exe tokenmgr.exe; do
  [ "$(pe_machine "$install_dir/$program")" = $machine ] || fail "the installed $program is not for $arch"
done
[ ! -e "$install_dir/devsvc.exe" ] || fail "the simulated-token service was installed unasked"
[ -f "$start_menu/README.lnk" ] || fail "no README in the Start menu"
[ -f "$start_menu/Token Manager.lnk" ] || fail "no token manager in the Start menu"
[ -f "$start_menu/Integrator's guide.lnk" ] || fail "no integrator's guide in the Start menu"
[ "$(reg_value "$uninstall_key" Publisher)" = Quen ] || fail "no publisher in the program list"
[ "$(reg_value "$uninstall_key" DisplayVersion)" = 2.0.0 ] || fail "no version in the program list"
size=$(reg_value "$uninstall_key" EstimatedSize)
[ $((size)) -gt 100 ] || fail "the program list gives the size \"$size\""
[ "$(wine "$install_dir/tokentool.exe" --version | tr -d '\r')" = "tokentool 2.0.0" ] ||
  fail "the installed tool does not run"
[ -z "$(reg_value "$service_key" DeviceServiceImage)" ] ||
  fail "DeviceServiceImage was set without the installed device service"
expect_protected 'C:\Program Files\velcsp' "$install_dir"
# Installed again over it (a repair or a newer version): its folder holds
# the installer's own folders.
wine "$setup" /S || fail "the installer refused to install over its earlier installation"
settle
expect_modules $machine
[ -f "$install_dir/examples/sign_transaction.c" ] || fail "the example is gone after installing again"
expect_protected 'C:\Program Files\velcsp' "$install_dir"
wine "$install_dir/uninstall.exe" /S
settle
expect_no_trace

# A customer's machine of a bank that ships its own device service: its
# installer names it, and only that program may serve the module's pipe.
bank_service='C:\Bank\banksvc.exe'
wine "$setup" /S "/DEVICESERVICE=$bank_service"
settle
[ "$(reg_value "$service_key" DeviceServiceImage)" = "$bank_service" ] ||
  fail "/DEVICESERVICE did not name the bank's device service"
wine "$install_dir/uninstall.exe" /S
settle
[ "$(reg_value "$service_key" DeviceServiceImage)" = "$bank_service" ] ||
  fail "the uninstaller removed the bank's DeviceServiceImage"
wine reg delete "$service_key" /f >/dev/null 2>&1
settle
expect_no_trace

# An integrator's test machine without the tool: the simulated-token service
# is installed, starts at logon and was started by the installer, so that
# the installed provider loads at once; the uninstaller stops it by its
# process id.
wine "$setup" /S /SIMULATOR /NOTOOL
[ -f "$install_dir/devsvc.exe" ] || fail "devsvc.exe is not installed"
[ ! -e "$install_dir/tokentool.exe" ] || fail "the tool was installed with /NOTOOL"
image=$(reg_value "$service_key" DeviceServiceImage)
[ "$image" = 'C:\Program Files\velcsp\devsvc.exe' ] ||
  fail "DeviceServiceImage is \"$image\", not the installed devsvc.exe"
[ "$(reg_value "$run_key" 'velcsp device service')" = '"C:\Program Files\velcsp\devsvc.exe"' ] ||
  fail "devsvc.exe does not start at logon"
started=$(service_pid)
[ -n "$started" ] || fail "the installer did not start the device service"
[ $((started)) -eq $(($(reg_value "$uninstall_key" DeviceServicePid))) ] ||
  fail "the service runs as $started, the installer noted $(reg_value "$uninstall_key" DeviceServicePid)"
# A folder with nothing of ours beside the programs: a program of each kind
# the prefix runs acquires the provider by its name.
mkdir -p "$work/elsewhere"
cp "$bin/acquire_by_name.exe" "$work/elsewhere/"
cp "$bin32/acquire_by_name.exe" "$work/elsewhere/acquire_by_name32.exe"
for program in acquire_by_name acquire_by_name32; do
  acquired=$(wine "$work/elsewhere/$program.exe" | tr -d '\r') || true
  [ "$acquired" = "Quen Cryptographic Service Provider v2.0.0" ] ||
    fail "$program: CryptAcquireContextA by the provider's name gave \"$acquired\""
done
# Installed again over it: the service it started gives way to the one
# installed now, which the entry notes.
wine "$setup" /S /SIMULATOR /NOTOOL || fail "the integrator's install was refused the second time"
restarted=$(service_pid)
[ -n "$restarted" ] && [ "$restarted" != "$started" ] ||
  fail "installed again, the earlier run's service ($started) still serves (now: \"$restarted\")"
[ $((restarted)) -eq $(($(reg_value "$uninstall_key" DeviceServicePid))) ] ||
  fail "the service runs as $restarted, the installer noted $(reg_value "$uninstall_key" DeviceServicePid)"
wine "$install_dir/uninstall.exe" /S
settle
[ -z "$(service_pid)" ] || fail "the uninstaller left the device service it started running"
expect_no_trace

# Any other program that opens the module's pipe first poses as the service:
# the installed module drops it unserved, and without the real service the
# load fails. A service the installer did not start is left alone.
wine "$setup" /S /SIMULATOR
wine "$install_dir/devsvc.exe" control quit >/dev/null
settle
wine "$bin/device_pipe_peer.exe" pose &
poser_pid=$!
if VELCSP_DEVICE_WAIT_MS=5000 wine "$work/elsewhere/acquire_by_name.exe" >/dev/null 2>&1; then
  fail "the module was loaded with only a false device service on its pipe"
fi
poser=0
wait "$poser_pid" || poser=$?
[ "$poser" -eq 0 ] || fail "the false device service was not dropped unserved (exit code $poser)"
wine "$install_dir/devsvc.exe" --state "Z:${work//\//\\}\\state" --tokens 1 &
devsvc_pid=$!
acquired=$(wine "$work/elsewhere/acquire_by_name.exe" | tr -d '\r') || true
[ "$acquired" = "Quen Cryptographic Service Provider v2.0.0" ] ||
  fail "the installed devsvc.exe did not serve the provider: \"$acquired\""
# Without a display (this prefix has none) the installed tool's PIN dialog
# cannot come, and it says so at once. Checked here, in a prefix of its own:
# Wine's desktop process takes the display of the program that starts it, so
# in a shared prefix a program run without one left the dialogs of the tests
# beside it without one too.
tool() { wine "$install_dir/tokentool.exe" "$@"; }
tool create-container c >/dev/null
echo 123456 | tool genkey c --pin-stdin >/dev/null
printf 'Payee:ACME Ltd|Amount:1200.00 EUR' > "$work/text.txt"
if tool sign c --in "Z:${work//\//\\}\\text.txt" 2> "$work/nodisplay.err"; then
  fail "the tool signed without a display for the PIN dialog"
fi
grep -q 'no display for the PIN dialog; use --pin-stdin' "$work/nodisplay.err" ||
  fail "no display was not named: $(cat "$work/nodisplay.err")"
kill "$devsvc_pid" 2>/dev/null || true
wait "$devsvc_pid" 2>/dev/null || true
settle
wine "$install_dir/uninstall.exe" /S
settle
expect_no_trace

# Into a folder outside Program Files that exists and that everyone may
# modify (as a parent often lets), on a machine whose bank names its own
# device service.
bank_dir="$WINEPREFIX/drive_c/Bank/velcsp"
mkdir -p "$bank_dir"
chmod 777 "$bank_dir"
wine reg add "$service_key" /v DeviceServiceImage /d "$bank_service" /f >/dev/null
if wine "$bin/folder_access.exe" 'C:\Bank\velcsp' >/dev/null; then
  fail "the access check passes a folder everyone may modify"
fi
wine "$setup" /S /SIMULATOR '/D=C:\Bank\velcsp'
[ -n "$(service_pid)" ] || fail "no device service was started in C:\\Bank\\velcsp"
[ -f "$bank_dir/velcsp.dll" ] || fail "nothing was installed into C:\\Bank\\velcsp"
expect_protected 'C:\Bank\velcsp' "$bank_dir"
[ "$(reg_value "$service_key" DeviceServiceImage)" = "$bank_service" ] ||
  fail "the installer replaced the bank's DeviceServiceImage"
wine "$bank_dir/uninstall.exe" /S
settle
[ ! -e "$bank_dir/velcsp.dll" ] || fail "the uninstaller left velcsp.dll"
[ ! -e "$bank_dir/devsvc.exe" ] || fail "the uninstaller left devsvc.exe"
[ "$(reg_value "$service_key" DeviceServiceImage)" = "$bank_service" ] ||
  fail "the uninstaller removed the bank's DeviceServiceImage"
echo "installed and uninstalled without a trace; the install folder closed to others"
