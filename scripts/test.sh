#!/usr/bin/env bash
# Sets up a fresh machine, builds with the sanitizers and runs every test; then builds the station
# for the terminal's processor (32-bit ARM, armhf) and runs the suite again under qemu-arm; then
# the suites that need a real kernel's CAN stack, in virtual machines (scripts/vm.sh).
#   scripts/test.sh [--native | --arm | --vm | --vm-arm] [ctest options]
#     --native   the native suite only        --arm      the ARM suite under qemu-arm only
#     --vm       the virtual-machine stages only: the tests of scripts/vm.sh (label vm), the
#                SocketCAN tests (label socketcan, and socketcan_hw on emulated boards) in the
#                x86-64 machine, and the ARM machine's run
#     --vm-arm   the ARM machine's run only (scripts/arm-vm-suite.sh)
# The tests whose assertions need real-time fidelity that the emulator cannot give are left out of
# the ARM run only; tests/arm_emulation_excluded.txt names each with its reason. Those that need a
# real ARM kernel run in the ARM machine instead, with the ARM build's SocketCAN tests (but for
# those tests/arm_vm_excluded.txt names).
set -euo pipefail
cd "$(dirname "$0")/.."
suites=all
case "${1:-}" in
  --native) suites=native; shift ;;
  --arm) suites=arm; shift ;;
  --vm) suites=vm; shift ;;
  --vm-arm) suites=vm-arm; shift ;;
esac
bash scripts/setup.sh
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
jobs=$(nproc 2>/dev/null || echo 2)
stage() { echo "test: $1 ($(date -u +%H:%M:%S))"; }
# The host has no vcan and starts no machine in its own runs: those labels run in the VM stage.
if [ "$suites" = all ] || [ "$suites" = native ]; then
  bash scripts/build.sh test
  stage "the native suite"
  (cd build/test && ctest --output-on-failure -j "$jobs" -LE '^(socketcan|socketcan_hw|vm)$' "$@")
fi
if [ "$suites" = all ] || [ "$suites" = arm ]; then
  bash scripts/build.sh arm
  excluded=$(sed -e 's/[[:space:]]*#.*//' -e '/^$/d' tests/arm_emulation_excluded.txt | paste -sd '|')
  stage "the ARM suite under qemu-arm${excluded:+, without: $excluded}"
  (cd build/arm && ctest --output-on-failure -j "$jobs" -LE '^(socketcan|socketcan_hw)$' ${excluded:+-E "$excluded"} "$@")
fi
if [ "$suites" = vm ]; then
  bash scripts/build.sh test
  bash scripts/build.sh arm
fi
if [ "$suites" = all ] || [ "$suites" = vm ]; then
  stage "the tests of the virtual machines (label vm)"
  (cd build/test && ctest --output-on-failure -j "$jobs" -L '^vm$' "$@")
  stage "the SocketCAN suite in the x86-64 machine (label socketcan)"
  # One test at a time: they share the machine's vcan0 and vcan1, and one test's frames are
  # another's noise. The demo's job on vcan (SocketCanBench) is left out here: in this machine,
  # under software emulation with the whole bench on its two processors, the simulated display's
  # shell commands (ps -ef | grep ...) answer in 1.5-1.6 s, at the protocol's deadline, and the
  # job fails in its display update. The same job runs in the board stage below, whose clock
  # counts instructions; by hand: scripts/vm.sh -- ctest --test-dir build/test -R SocketCanBench
  bash scripts/vm.sh -- ctest --test-dir build/test --output-on-failure -L '^socketcan$' -E '^SocketCanBench\.' "$@"
  stage "the SocketCAN tests on emulated SJA1000 boards (label socketcan_hw)"
  # With the demo's job on the boards (its bench alone is minutes on a loaded host): a wider bound.
  bash scripts/vm.sh --controllers 2 --timeout 1800 -- ctest --test-dir build/test --output-on-failure -L '^socketcan_hw$' "$@"
  stage "the ARM machine's selection"
  bash scripts/arm-vm-suite.sh
fi
if [ "$suites" = vm-arm ]; then
  bash scripts/build.sh arm
  stage "the ARM machine's selection"
  bash scripts/arm-vm-suite.sh
fi
stage "done"
