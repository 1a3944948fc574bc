#!/usr/bin/env bash
# Runs scripts/demo for a few seconds with the binaries of build folder $1 and
# checks that it showed each simulated service type whole.
set -euo pipefail
cd "$(dirname "$0")/../.."
# The demo's screens go to the test's output as they come, so a run that
# hangs still shows how far it got.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
bash scripts/demo --duration 15 --every 2 --no-build --build-dir "$1" | tee "$log"
out=$(cat "$log")
for type in drv flow alarm; do
  if ! grep -q "^$type: whole, " <<<"$out"; then
    echo "demo_test: $type was never shown whole"
    exit 1
  fi
done
echo "demo_test: drv, flow and alarm shown whole"
