#!/usr/bin/env bash
# Runs the benchmarks and prints one table: the native primitives against
# OpenSSL (an optimised host tree without sanitizers, build/bench) and the
# Windows figures under Wine against their bare baselines, and the 64-bit
# module's against the 32-bit module's. Every ratio comes from one run;
# medians and spreads are over the repetitions (at least 5).
# Usage: scripts/bench.sh [REPETITIONS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
repetitions=${1:-5}
((repetitions >= 5)) || { echo "bench: at least 5 repetitions" >&2; exit 2; }

"$root/scripts/setup.sh"
"$root/scripts/build.sh" win win64
log="$root/build/bench-build.log"
if ! { cmake -S "$root" -B "$root/build/bench" -DCMAKE_BUILD_TYPE=Release -DVELCSP_BENCH=ON &&
       cmake --build "$root/build/bench" --target primitives_bench -j "$(nproc)"; } >"$log" 2>&1; then
  cat "$log"; echo "bench: build of the native benchmarks failed" >&2; exit 1
fi

native_json="$root/build/bench/primitives.json"
"$root/build/bench/bench/native/primitives_bench" --benchmark_repetitions="$repetitions" \
  --benchmark_enable_random_interleaving=true --benchmark_min_time=0.2 \
  --benchmark_format=json --benchmark_out="$native_json" >/dev/null

. "$root/scripts/session.sh"
vel_session_start
echo "| figure | median (spread) | baseline | median (spread) | ratio (spread) | goal |"
echo "|---|---|---|---|---|---|"
python3 "$root/bench/native/ratio_rows.py" "$native_json"
# Only the table's rows: the device service that velbench starts shares its output.
(cd "$root/build/win/bin" && wine velbench.exe "$repetitions" </dev/null) | grep '^|'

# The 64-bit module against the 32-bit one: in the 64-bit prefix, one token
# served by the 32-bit devsvc.exe, both modules registered, the key set with
# its signature key made by the tool; each repetition runs the program of
# each build once, in turns that change their order.
arch_rows() {
  local bin32=$root/build/win/bin bin64=$root/build/win64/bin work=$root/build/bench/arch
  local devsvc_pid r bits
  export WINEPREFIX=$VEL_WINEPREFIX64
  rm -rf "$work"
  mkdir -p "$work"
  wine "$bin64/devsvc.exe" --state "Z:${work//\//\\}\\state" --tokens 1 >/dev/null 2>&1 &
  devsvc_pid=$!
  for _ in $(seq 1 100); do wine "$bin64/devsvc.exe" control list >/dev/null 2>&1 && break; sleep 0.1; done
  wine "$bin64/tokentool.exe" register >/dev/null
  wine "$bin64/tokentool.exe" register "$(winepath -w "$bin32/velcsp.dll")" >/dev/null
  wine "$bin64/tokentool.exe" create-container Orlo_Online_Bank_Cert >/dev/null
  echo 123456 | wine "$bin64/tokentool.exe" genkey Orlo_Online_Bank_Cert --pin-stdin >/dev/null 2>&1
  for r in $(seq 1 "$repetitions"); do
    for bits in $( ((r % 2)) && echo 32 64 || echo 64 32); do
      local bin=$bin32
      [ "$bits" = 32 ] || bin=$bin64
      wine "$bin/bench_arch.exe" 200 </dev/null | tr -d '\r' >> "$work/figures$bits.txt"
    done
  done
  wine "$bin64/tokentool.exe" unregister "$(winepath -w "$bin32/velcsp.dll")" >/dev/null
  wine "$bin64/tokentool.exe" unregister >/dev/null
  kill "$devsvc_pid" 2>/dev/null || true
  wait "$devsvc_pid" 2>/dev/null || true
  python3 "$root/bench/wine/arch_rows.py" "$work/figures32.txt" "$work/figures64.txt"
}
arch_rows

