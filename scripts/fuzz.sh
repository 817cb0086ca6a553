#!/usr/bin/env bash
# Builds the libFuzzer tree (clang, address and undefined-behaviour sanitizers) into build/fuzz and
# runs one fuzz target for a number of seconds of wall time.
#   scripts/fuzz.sh list                        the targets
#   scripts/fuzz.sh TARGET SECONDS [ARGS...]    fuzz TARGET; ARGS go to libFuzzer (e.g. -jobs=2)
# New coverage is kept in build/fuzz/corpus/TARGET (the committed seeds in fuzz/corpus/TARGET are
# only read); a crashing input is written to build/fuzz/artifacts/TARGET/. Once fixed, copy it
# into fuzz/corpus/TARGET so that the test build replays it. The exit status is libFuzzer's.
set -euo pipefail
cd "$(dirname "$0")/.."
# Every fuzz/*.cpp but the qx5_fuzz_* helpers is a target (as fuzz/CMakeLists.txt makes them).
targets=$(for f in fuzz/*.cpp; do n=$(basename "$f" .cpp); case "$n" in qx5_fuzz_*) ;; *) echo "$n" ;; esac; done)
usage() { echo "usage: $0 list | TARGET SECONDS [libFuzzer args...]" >&2; exit 2; }
[ $# -ge 1 ] || usage
if [ "$1" = list ]; then echo "$targets"; exit 0; fi
[ $# -ge 2 ] || usage
target=$1 seconds=$2
shift 2
echo "$targets" | grep -qx "$target" || { echo "unknown fuzz target: $target (see: $0 list)" >&2; exit 2; }
[[ "$seconds" =~ ^[0-9]+$ ]] || usage

dir=build/fuzz
if [ ! -f "$dir/CMakeCache.txt" ]; then
  opts=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug
        -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DQX5_FUZZ=ON -DQX5_TESTS=OFF -DQX5_BENCH=OFF)
  if command -v ccache >/dev/null 2>&1; then
    opts+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S . -B "$dir" "${opts[@]}" >/dev/null
fi
set +e
cmake --build "$dir" -j "${JOBS:-2}" --target "qx5_fuzz_$target" 2>&1 | grep -v -E '^\[ *[0-9]+%\]'
status=${PIPESTATUS[0]}
set -e
[ "$status" -eq 0 ] || exit "$status"

mkdir -p "$dir/corpus/$target" "$dir/artifacts/$target"
# The targets hand their input to the parsers as files: memory-backed ones where the machine has them.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
# The parsers' own messages (playback errors) go to standard output: closed, so that only
# libFuzzer's progress and a finding's report remain.
exec "$dir/fuzz/qx5_fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$dir/artifacts/$target/" "$@" \
  "$dir/corpus/$target" "fuzz/corpus/$target"
