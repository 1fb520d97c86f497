#!/usr/bin/env bash
# A load of the real module with devsvc.exe running, under Wine's relay trace:
# inside the module's load notification exactly one pipe is created and one
# connect waits for the service; nothing sleeps. Usage: load_trace_test.sh BIN_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$1
trace=$(mktemp)
trap 'rm -f "$trace"' EXIT

WINEDEBUG=+relay "$here/../../../scripts/wine-run" "$bin/device_pipe_peer.exe" served-load \
  >/dev/null 2>"$trace"
status=$?
if [ $status -ne 0 ]; then
  echo "the load under the trace failed (exit $status)"
  exit 1
fi

# The calls of the attaching thread between the module's PROCESS_ATTACH call and its return.
read -r created connects sleeps < <(awk '
  /Call PE DLL .*L"velcsp.dll",reason=PROCESS_ATTACH/ { split($0, t, ":"); thread = t[1]; inside = 1; next }
  inside && /Ret  PE DLL .*L"velcsp.dll",reason=PROCESS_ATTACH/ { inside = 0 }
  inside && index($0, thread ":Call KERNEL32.") == 1 {
    if ($0 ~ /:Call KERNEL32\.CreateNamedPipeW\(/) created++
    if ($0 ~ /:Call KERNEL32\.ConnectNamedPipe\(/) connects++
    if ($0 ~ /:Call KERNEL32\.Sleep(Ex)?\(/) sleeps++
  }
  END { print created + 0, connects + 0, sleeps + 0 }' "$trace")

echo "in the load: $created pipe created, $connects connect calls, $sleeps sleeps"
[ "$created" -eq 1 ] && [ "$connects" -eq 1 ] && [ "$sleeps" -eq 0 ]
