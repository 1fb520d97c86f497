#!/usr/bin/env bash
# Runs the benchmarks and prints one table: the native primitives against
# OpenSSL (an optimised host tree without sanitizers, build/bench) and the
# Windows figures under Wine against their bare baselines. Every ratio comes
# from one run; medians and spreads are over the repetitions (at least 5).
# Usage: scripts/bench.sh [REPETITIONS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
repetitions=${1:-5}
((repetitions >= 5)) || { echo "bench: at least 5 repetitions" >&2; exit 2; }

"$root/scripts/setup.sh"
"$root/scripts/build.sh" win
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

