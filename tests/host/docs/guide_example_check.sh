#!/usr/bin/env bash
# The C quoted in the integrator's guide is the example the e2e tier builds
# and runs: every line of every C block of the guide, in order, is a line of
# docs/examples/sign_transaction.c.
# Arguments: the guide, the example.
set -euo pipefail
guide=$1
example=$2
awk '/^```c$/ {inside = 1; next} /^```$/ {inside = 0} inside' "$guide" > quoted.txt
[ -s quoted.txt ] || { echo "the guide quotes no C" >&2; exit 1; }
line=0
while IFS= read -r quoted; do
  found=$(tail -n +$((line + 1)) "$example" | grep -n -F -x -m 1 -- "$quoted" | cut -d: -f1 || true)
  [ -n "$found" ] || { echo "not in the example, or out of order: $quoted" >&2; exit 1; }
  line=$((line + found))
done < quoted.txt
echo "the guide quotes the example as it is"
