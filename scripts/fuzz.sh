#!/usr/bin/env bash
# Builds the libFuzzer targets with Clang 14 (AddressSanitizer and UndefinedBehaviorSanitizer) and
# runs each for the given number of seconds, niced, one core each, side by side. Each starts from the
# committed corpus in fuzz/corpus/<target>/ and adds what it finds to build-fuzz/corpus/<target>/.
# A crash leaves its input in build-fuzz/findings/<target>/: once mended, copy it into
# fuzz/corpus/<target>/ (named crash-...) so that the corpus replay test keeps it.
#
#   scripts/fuzz.sh [seconds per target, default 600] [target...]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${MORVEK_FUZZ_BUILD_DIR:-$root/build-fuzz}"
jobs="${MORVEK_JOBS:-$(nproc)}"
seconds="${1:-600}"
shift $(($# > 0 ? 1 : 0))
targets=("$@")
if ((${#targets[@]} == 0)); then
    targets=(model_loader_fuzzer state_restore_fuzzer)
fi

"$root/scripts/setup.sh"
# -O1 compiles the instrumented tree several times faster than -O3; assertions (Eigen's bounds
# checks among them) stay on, so the fuzzer sees them too.
CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None \
    -DCMAKE_CXX_FLAGS="-O1" -DCMAKE_C_FLAGS="-O1" -DMORVEK_FUZZ=ON -DMORVEK_SANITIZE=address,undefined -DMORVEK_BUILD_TESTS=OFF -DMORVEK_BUILD_BENCHMARKS=OFF
nice -n 10 cmake --build "$build" -j "$jobs" --target "${targets[@]}"

pids=()
for target in "${targets[@]}"; do
    name="${target%_fuzzer}"
    mkdir -p "$build/corpus/$name" "$build/findings/$name"
    # The first folder receives new inputs; the committed one is only read.
    nice -n 10 "$build/fuzz/$target" -max_total_time="$seconds" -max_len=16384 -timeout=20 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$build/findings/$name/" \
        "$build/corpus/$name" "$root/fuzz/corpus/$name" > "$build/$name.log" 2>&1 &
    pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
    name="${targets[$i]%_fuzzer}"
    if ! wait "${pids[$i]}"; then
        status=1
    fi
    executions=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/$name.log" | grep -o '[0-9]*$' || echo "?")
    findings=$(find "$build/findings/$name" -type f | wc -l)
    echo "$name: $executions executions in ${seconds} s, $findings findings (log: $build/$name.log)"
done
exit $status
