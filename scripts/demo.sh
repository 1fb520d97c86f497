#!/usr/bin/env bash
# The main job, as a banking program does it through CryptoAPI alone: builds
# the Windows binaries, starts the device service with a fresh simulated
# token, registers the provider, makes a key set and a signature key pair on
# the token, issues a self-signed certificate for that key and writes it to
# the token, and signs a transaction text as a PKCS #7 message (SHA-1) with
# the PIN dialog showing the transaction lines; OpenSSL then verifies the
# message and the certificate natively. The files land in build/demo.
#
#   scripts/demo.sh             on a display (DISPLAY set) the user types the
#                               PIN (123456 on a fresh token); without one the
#                               dialogs are answered with 123456
#   scripts/demo.sh --pin PIN   the dialogs are answered with PIN and a picture
#                               of each is saved
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
pin_arguments=()
if [ "${1:-}" = --pin ]; then
  pin_arguments=(--pin "${2:?--pin needs the PIN}")
elif [ -z "${DISPLAY:-}" ]; then
  pin_arguments=(--pin 123456)
fi
"$root/scripts/setup.sh"
"$root/scripts/build.sh" win
. "$root/scripts/session.sh"
if [ ${#pin_arguments[@]} -eq 0 ]; then
  vel_session_start keep-display
else
  vel_session_start
fi
"$root/scripts/demo-flow.sh" "$root/build/win/bin" "$root/build/demo" "${pin_arguments[@]}"
