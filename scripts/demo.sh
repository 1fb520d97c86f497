#!/usr/bin/env bash
# The main job: builds the Windows binaries, starts the device service with a
# fresh simulated token, and through the module lists the token, creates a key
# container, generates a key pair on the token and signs a transaction text
# with it; the signature is verified with the system's CryptoAPI.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" win
. "$root/scripts/session.sh"
vel_session_start

bin=$root/build/win/bin
state=$(mktemp -d "$root/build/demo-state.XXXXXX")
devsvc_pid=
stop_demo() {
  if [ -n "$devsvc_pid" ]; then
    kill "$devsvc_pid" 2>/dev/null || true
    wait "$devsvc_pid" 2>/dev/null || true
  fi
  rm -rf "$state"
  vel_session_stop
}
trap stop_demo EXIT

wine "$bin/devsvc.exe" --state "Z:${state//\//\\}" --tokens 1 &
devsvc_pid=$!

tool() { echo "> tokentool $*"; wine "$bin/tokentool.exe" "$@"; }
pin=123456
text=$state/transaction.txt
printf 'Payee:ACME Ltd|Amount:1200.00 EUR' > "$text"
tool list
tool create-container demo
echo "$pin" | tool genkey demo --pin-stdin
echo "$pin" | tool sign demo --in "Z:${text//\//\\}" --out "Z:${state//\//\\}\\signature.hex" --pin-stdin
tool verify demo --in "Z:${text//\//\\}" --signature "Z:${state//\//\\}\\signature.hex"
