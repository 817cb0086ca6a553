#!/usr/bin/env bash
# Configures and builds one flavour of the tree, reusing an existing build directory.
#   scripts/build.sh test     sanitized build (AddressSanitizer + UndefinedBehaviorSanitizer) with tests
#   scripts/build.sh release  optimised build with benchmarks, for the demo and bench/
#   scripts/build.sh arm      the terminal's processor (32-bit ARM, armhf) with tests, run under qemu-arm
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-test}
jobs=$(nproc 2>/dev/null || echo 2)
case "$flavour" in
  test)    dir=build/test;    opts=(-DCMAKE_BUILD_TYPE=Debug -DQX5_SANITIZE=ON -DQX5_TESTS=ON -DQX5_BENCH=OFF -DCMAKE_CXX_FLAGS_DEBUG="-g -O1") ;;
  release) dir=build/release; opts=(-DCMAKE_BUILD_TYPE=Release -DQX5_SANITIZE=OFF -DQX5_TESTS=OFF -DQX5_BENCH=ON) ;;
  arm)     dir=build/arm;     opts=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/armhf-toolchain.cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo
                                    -DQX5_SANITIZE=OFF -DQX5_TESTS=ON -DQX5_BENCH=OFF) ;;
  *) echo "usage: $0 test|release|arm" >&2; exit 2 ;;
esac
# ccache, where the machine has it, makes rebuilds of other checkouts of the tree cheap: paths
# below the checkout are hashed relative to it, and the working directory is left out of the hash
# (debug information may then name another checkout's build directory), so a fresh clone
# anywhere gets the objects another checkout compiled. The few objects that hold the build's own
# paths (tests/support/qx5_test_paths.h.in) are compiled per checkout.
if command -v ccache >/dev/null 2>&1; then
  opts+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
fi
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S . -B "$dir" "${opts[@]}" >/dev/null
fi
# Progress lines are dropped; warnings and errors stay visible, the build's status decides.
set +e
cmake --build "$dir" -j "$jobs" 2>&1 | grep -v -E '^\[ *[0-9]+%\]'
status=${PIPESTATUS[0]}
exit "$status"
