#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and UndefinedBehaviorSanitizer) and runs
# each for a bounded time. A crash, leak or sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${ZOV_FUZZ_SECONDS:-30}
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DZOV_FUZZ=ON -DZOV_SANITIZE=address,undefined >/dev/null
targets=$(cd build-fuzz && ninja -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): .*/\1/p' | sort -u)
if [ -z "$targets" ]; then
    echo "fuzz: no targets"
    exit 0
fi
cmake --build build-fuzz -j "$(nproc)" --target $targets
for t in $targets; do
    corpus=build-fuzz/corpus/$t
    mkdir -p "$corpus"
    seeds=()
    [ -d "fuzz/seeds/$t" ] && seeds+=("fuzz/seeds/$t")
    echo "fuzz: $t for ${seconds}s"
    ASAN_OPTIONS=detect_leaks=1 build-fuzz/fuzz/$t -max_total_time="$seconds" -rss_limit_mb=2048 \
        -print_final_stats=0 "$corpus" "${seeds[@]}" 2>build-fuzz/$t.log || {
        tail -50 build-fuzz/$t.log
        echo "fuzz: $t failed"
        exit 1
    }
done
echo "fuzz: all targets ran clean"
