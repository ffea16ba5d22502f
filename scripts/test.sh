#!/usr/bin/env bash
# Installs what is missing, builds from scratch and runs every test: the plain build with all labels,
# then the unit tests under AddressSanitizer and UndefinedBehaviorSanitizer, then the threaded tests
# under ThreadSanitizer, then the fuzz targets for a bounded time.
#   scripts/test.sh           everything (what CI runs)
#   scripts/test.sh --quick   the plain build only
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
jobs=$(nproc)

bash scripts/setup.sh

configure_and_build() {  # dir, extra cmake args...
    local dir=$1; shift
    cmake -S "$top" -B "$dir" -G Ninja "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
}

run_ctest() {  # dir, ctest args...
    local dir=$1; shift
    (cd "$dir" && ZOV_BIN_DIR="$top/$dir/bin" ctest --output-on-failure -j "$jobs" --timeout 900 "$@")
}

configure_and_build build
run_ctest build

if [ "${1:-}" = "--quick" ]; then
    exit 0
fi

configure_and_build build-asan -DCMAKE_BUILD_TYPE=Debug -DZOV_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 run_ctest build-asan -L '^(unit|threads|root)$'

configure_and_build build-tsan -DCMAKE_BUILD_TYPE=Debug -DZOV_SANITIZE=thread
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest build-tsan -L '^threads$'

if [ -x scripts/fuzz.sh ]; then
    bash scripts/fuzz.sh
fi
