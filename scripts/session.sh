# Sourced by the test and demo scripts: starts what the Windows programs need
# (a persistent wineserver for each test prefix, 32-bit and 64-bit, an X
# display for the dialogs) and stops exactly those processes again, by
# process id. WINEPREFIX names the 32-bit prefix; the 64-bit tree's tests name
# theirs (VEL_WINEPREFIX64) themselves.
vel_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export VEL_WINEPREFIX=${VEL_WINEPREFIX:-$vel_root/build/wineprefix}
export VEL_WINEPREFIX64=$vel_root/build/wineprefix64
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
  local prefix
  vel_session_prefixes=()
  for prefix in "$VEL_WINEPREFIX" "$VEL_WINEPREFIX64"; do
    [ -f "$prefix/system.reg" ] || continue
    vel_session_prefixes+=("$prefix")
    WINEPREFIX=$prefix wineserver -f -p >/dev/null 2>&1 &
    vel_started_pids+=($!)
    # Start Wine's own background processes now, away from any output pipe a
    # test runner reads: they live as long as the wineserver, and a test
    # program's pipe they inherited would never reach its end.
    WINEPREFIX=$prefix wine cmd /c exit >/dev/null 2>&1 </dev/null
  done
  trap vel_session_stop EXIT
}

vel_session_stop() {
  local pid prefix
  # The wineserver of the private prefix ends the Wine processes it serves
  # (its background services among them); then the wineserver and the
  # display are stopped by their process ids.
  if [ ${#vel_started_pids[@]} -ne 0 ]; then
    for prefix in "${vel_session_prefixes[@]}"; do
      WINEPREFIX=$prefix wineserver -k >/dev/null 2>&1 || true
    done
  fi
  for pid in "${vel_started_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${vel_started_pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  vel_started_pids=()
}
