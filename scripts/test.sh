#!/usr/bin/env bash
# Sets up a fresh machine, builds with the sanitizers and runs every test; then builds the station
# for the terminal's processor (32-bit ARM, armhf) and runs the suite again under qemu-arm.
#   scripts/test.sh [--native | --arm] [ctest options]
# The tests whose assertions need real-time fidelity that the emulator cannot give are left out of
# the ARM run only; tests/arm_emulation_excluded.txt names each with its reason.
set -euo pipefail
cd "$(dirname "$0")/.."
suites=both
case "${1:-}" in
  --native) suites=native; shift ;;
  --arm) suites=arm; shift ;;
esac
bash scripts/setup.sh
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
jobs=$(nproc 2>/dev/null || echo 2)
if [ "$suites" != arm ]; then
  bash scripts/build.sh test
  (cd build/test && ctest --output-on-failure -j "$jobs" "$@")
fi
if [ "$suites" != native ]; then
  bash scripts/build.sh arm
  excluded=$(sed -e 's/[[:space:]]*#.*//' -e '/^$/d' tests/arm_emulation_excluded.txt | paste -sd '|')
  echo "test: the ARM suite under qemu-arm${excluded:+, without: $excluded}"
  (cd build/arm && ctest --output-on-failure -j "$jobs" ${excluded:+-E "$excluded"} "$@")
fi
