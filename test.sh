#!/usr/bin/env bash
# Builds everything and runs every test.  --asan: the same under AddressSanitizer + UBSan.
set -euo pipefail
cd "$(dirname "$0")"
tools/deps.sh
dir=out; flags=()
if [ "${1:-}" = "--asan" ]; then
  dir=out-asan; flags=(-DZD_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
fi
jobs=$(nproc)
cmake -S . -B "$dir" -G Ninja -DZD_WERROR=ON "${flags[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"
ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
