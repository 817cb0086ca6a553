#!/usr/bin/env bash
# The station end to end: sets up a fresh machine, builds the optimised tree, checks the sample
# configuration archive with eol-lint and runs it on the simulated bench (scripts/bench.sh): the
# virtual bus at 250 kbit/s, both controllers and the cab display as separate processes, the
# station's job on the archive's autorun entry, then the verification and the verdict.
# Exit status 0 only on a verified success.
#   scripts/demo.sh --arm   the station built for the terminal's processor (armhf): qx5_app and
#                           then eol-run as ARM programs under qemu-arm, against the same bench
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh release
if [ "${1:-}" = --arm ]; then
  shift
  bash scripts/build.sh arm
  bash scripts/bench.sh --build build/release --arm build/arm --runner qx5_app "$@"
  exec bash scripts/bench.sh --build build/release --arm build/arm --runner eol-run "$@"
fi
exec bash scripts/bench.sh --build build/release "$@"
