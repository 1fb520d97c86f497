#!/usr/bin/env bash
# The main job, as a banking program does it through CryptoAPI alone: builds
# the Windows binaries, starts the device service with a fresh simulated
# token, registers the provider, makes a key set and a signature key pair on
# the token, issues a self-signed certificate for that key and writes it to
# the token, and signs a transaction text as a PKCS #7 message with the PIN
# dialog showing the transaction lines, the message and the certificate with
# SHA-256; OpenSSL then verifies the message and the certificate natively.
# The files land in build/demo.
#
#   scripts/demo.sh              on a display (DISPLAY set) the user types the
#                                PIN (123456 on a fresh token); without one the
#                                dialogs are answered with 123456
#   scripts/demo.sh --pin PIN    the dialogs are answered with PIN and a
#                                picture of each is saved
#   scripts/demo.sh --hash sha1  signs the message and issues the certificate
#                                with SHA-1 instead (also with --pin)
#   scripts/demo.sh --arch 64    the 64-bit module, tool and demo program in
#                                the 64-bit prefix (files in build/demo64),
#                                served by the 32-bit device service; --arch
#                                32, the default, runs the 32-bit ones
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
pin_arguments=()
hash_arguments=()
arch=32
while [ $# -gt 0 ]; do
  case $1 in
    --pin) pin_arguments=(--pin "${2:?--pin needs the PIN}"); shift 2 ;;
    --hash)
      case ${2:-} in
        sha256|sha1) hash_arguments=(--hash "$2"); shift 2 ;;
        *) echo "--hash takes sha256 or sha1" >&2; exit 2 ;;
      esac ;;
    --arch)
      case ${2:-} in
        32|64) arch=$2; shift 2 ;;
        *) echo "--arch takes 32 or 64" >&2; exit 2 ;;
      esac ;;
    *) echo "usage: scripts/demo.sh [--pin PIN] [--hash sha256|sha1] [--arch 32|64]" >&2; exit 2 ;;
  esac
done
if [ ${#pin_arguments[@]} -eq 0 ] && [ -z "${DISPLAY:-}" ]; then
  pin_arguments=(--pin 123456)
fi
"$root/scripts/setup.sh"
if [ "$arch" = 32 ]; then
  "$root/scripts/build.sh" win
else
  "$root/scripts/build.sh" win win64
fi
. "$root/scripts/session.sh"
if [ ${#pin_arguments[@]} -eq 0 ]; then
  vel_session_start keep-display
else
  vel_session_start
fi
if [ "$arch" = 32 ]; then
  "$root/scripts/demo-flow.sh" "$root/build/win/bin" "$root/build/demo" "${pin_arguments[@]}" \
    "${hash_arguments[@]}"
else
  WINEPREFIX=$VEL_WINEPREFIX64 "$root/scripts/demo-flow.sh" "$root/build/win64/bin" \
    "$root/build/demo64" "${pin_arguments[@]}" "${hash_arguments[@]}"
fi
