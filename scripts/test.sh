#!/usr/bin/env bash
# Every test tier: sets the machine up, builds every configuration, and runs
# the host tier, the win and e2e tiers of both Windows builds and a brief run
# of each fuzz target through one CTest run (its summary comes last).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
. "$root/scripts/session.sh"
vel_session_start
printf 'subdirs("%s")\n' host win win64 fuzz fuzz-pattern > "$root/build/CTestTestfile.cmake"
cd "$root/build"
ctest --output-on-failure --timeout 300 -j "$(nproc)" "$@"
