# Sourced by the test and demo scripts: starts what the Windows programs need
# (a persistent wineserver for the test prefix, an X display for the dialogs)
# and stops exactly those processes again, by process id.
vel_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export VEL_WINEPREFIX=${VEL_WINEPREFIX:-$vel_root/build/wineprefix}
export WINEPREFIX=$VEL_WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
vel_started_pids=()

vel_free_display() {
  local n
  for n in $(seq 90 199); do
    [ -e /tmp/.X$n-lock ] || [ -e /tmp/.X11-unix/X$n ] || { echo "$n"; return; }
  done
  return 1
}

# With "keep-display" and a display at hand, the dialogs go to that display;
# otherwise to an Xvfb of our own.
vel_session_start() {
  local n
  if [ "${1:-}" != keep-display ] || [ -z "${DISPLAY:-}" ]; then
    n=$(vel_free_display)
    Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
    vel_started_pids+=($!)
    export DISPLAY=":$n"
    for _ in $(seq 1 100); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.05; done
  fi
  wineserver -f -p >/dev/null 2>&1 &
  vel_started_pids+=($!)
  # Start Wine's own background processes now, away from any output pipe a
  # test runner reads: they live as long as the wineserver, and a test
  # program's pipe they inherited would never reach its end.
  wine cmd /c exit >/dev/null 2>&1 </dev/null
  trap vel_session_stop EXIT
}

vel_session_stop() {
  local pid
  # The wineserver of the private prefix ends the Wine processes it serves
  # (its background services among them); then the wineserver and the
  # display are stopped by their process ids.
  [ ${#vel_started_pids[@]} -eq 0 ] || wineserver -k >/dev/null 2>&1 || true
  for pid in "${vel_started_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${vel_started_pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  vel_started_pids=()
}
