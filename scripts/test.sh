#!/usr/bin/env bash
# Every test tier: sets the machine up, builds both configurations, and runs
# the host, win and e2e tiers through one CTest run (its summary comes last).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
. "$root/scripts/session.sh"
vel_session_start
printf 'subdirs("host")\nsubdirs("win")\n' > "$root/build/CTestTestfile.cmake"
cd "$root/build"
ctest --output-on-failure --timeout 300 -j "$(nproc)" "$@"
