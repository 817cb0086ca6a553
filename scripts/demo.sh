#!/usr/bin/env bash
# Sets up a fresh machine, builds the optimised tree and runs the station's demo on the
# sample configuration of examples/: for now each sample script and the Lua it becomes.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh release
for script in examples/scripts/*.3lf; do
  echo "=== $script"
  build/release/tools/3lf2lua --check "$script"
done
