#!/usr/bin/env bash
# Builds the fuzz configurations and runs every fuzz target (or those named)
# for SECONDS each (default 60), at most VEL_FUZZ_JOBS (default 6) at once.
# Each target keeps its corpus in build/fuzz/corpus/TARGET (seeded from
# fuzz/corpus/TARGET) and its findings in build/fuzz/findings/TARGET; a run
# goes on past a finding, so the figures cover the whole time. Prints, per
# target, executions, coverage, corpus size and findings, and writes the
# distinct findings (kind and the first frame in the project's code) to
# build/fuzz/campaign/TARGET/findings.
#   scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
jobs=${VEL_FUZZ_JOBS:-6}
"$root/scripts/build.sh" fuzz fuzz-pattern

# name, binary: the pattern-initialised build's target carries a suffix.
all_targets=(device_replies sm_codec token_responses token_responses@pattern sim_commands
             sim_image service_requests service_control provider_inputs)
targets=("${@:-${all_targets[@]}}")

run_target() {
  local target=$1 name=${1%@pattern} tree=fuzz
  [ "$target" = "$name" ] || tree=fuzz-pattern
  local out="$root/build/fuzz/campaign/$target"
  local corpus="$root/build/$tree/corpus/$name" findings="$root/build/fuzz/findings/$target"
  rm -rf "$findings"
  mkdir -p "$out" "$corpus" "$findings"
  "$root/build/$tree/fuzz/$name" -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -dict="$root/fuzz/velcsp.dict" \
    -artifact_prefix="$findings/" "$corpus" "$root/fuzz/corpus/$name" >"$out/log" 2>&1 || true
  classify "$root/build/$tree/fuzz/$name" "$findings" >"$out/findings"
  local stats
  stats=$(grep -E '^#[0-9]+: cov:' "$out/log" | tail -1)
  printf '%-26s %s corpus: %s findings: %s (distinct: %s)\n' "$target" \
    "$(sed -E 's/^#([0-9]+): cov: ([0-9]+) ft: ([0-9]+).*/executions: \1 cov: \2 ft: \3/' <<<"$stats")" \
    "$(find "$corpus" -type f | wc -l)" "$(find "$findings" -type f | wc -l)" \
    "$(wc -l <"$out/findings")" >"$out/summary"
}

# One line per distinct finding: what went wrong and where, with one input.
classify() {
  local binary=$1 folder=$2 input report kind frame
  declare -A seen=()
  for input in $(find "$folder" -type f | head -200); do
    report=$("$binary" "$input" 2>&1 || true)
    kind=$(grep -m1 -oE 'AddressSanitizer: [a-z-]+|runtime error: [a-z ]+|[a-zA-Z -]+ holds bytes the token never delivered|what\(\): .*|libFuzzer: [a-z-]+' <<<"$report" || true)
    frame=$(grep -m1 -oE "in [^ ]+ $root/(src|sim)/[^ ]+" <<<"$report" | sed "s|$root/||" || true)
    [ -z "$kind" ] || [ -n "${seen["$kind $frame"]:-}" ] && continue
    seen["$kind $frame"]=1
    echo "$kind $frame $(basename "$input")"
  done
}

pids=()
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_target "$target" &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || true; done
for target in "${targets[@]}"; do cat "$root/build/fuzz/campaign/$target/summary"; done
