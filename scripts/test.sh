#!/usr/bin/env bash
# Installs what is missing, builds everything (plug-ins, renderer, tests, benchmarks) and runs every
# test; then builds the engine, signal and processor tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer, in a tree of their own with only the targets they need, and runs them;
# last, the tests that drive the code from more than one thread under ThreadSanitizer, in a third tree.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${MORVEK_BUILD_DIR:-$root/build}"
sanitized="${MORVEK_SANITIZE_BUILD_DIR:-$root/build-asan}"
threaded="${MORVEK_TSAN_BUILD_DIR:-$root/build-tsan}"
jobs="${MORVEK_JOBS:-$(nproc)}"

"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600

# -O1: instrumented code compiles several times faster than at -O3 and still runs the tests quickly.
cmake -S "$root" -B "$sanitized" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="-O1 -DNDEBUG" \
    -DCMAKE_C_FLAGS="-O1 -DNDEBUG" -DMORVEK_SANITIZE=address,undefined -DMORVEK_BUILD_BENCHMARKS=OFF
cmake --build "$sanitized" -j "$jobs" --target \
    realtime_guard_tests engine_core_tests engine_other_tests wavenet_tests wavenet_fast_tests signal_tests cabinet_tests \
    processor_tests renderer_tests model_loader_fuzzer_replay state_restore_fuzzer_replay
ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:check_initialization_order=1" \
LSAN_OPTIONS="suppressions=$root/tests/support/lsan.supp" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    ctest --test-dir "$sanitized" --output-on-failure -j "$jobs" --timeout 900 -L 'support|engine|signal|processor|renderer'

# The tests where the audio thread, a host's or the editor's thread and the framework's message thread
# meet (restores and deletion on a host's thread, the editor's timer, the tuner's readings, the
# guard, the slimmable hand-off); the single-threaded signal tests would only run slower here.
cmake -S "$root" -B "$threaded" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="-O1 -DNDEBUG" \
    -DCMAKE_C_FLAGS="-O1 -DNDEBUG" -DMORVEK_SANITIZE=thread -DMORVEK_BUILD_BENCHMARKS=OFF
cmake --build "$threaded" -j "$jobs" --target \
    realtime_guard_tests signal_tests processor_tests editor_tests wavenet_tests
TSAN_OPTIONS="halt_on_error=0:second_deadlock_stack=1:history_size=4" \
    ctest --test-dir "$threaded" --output-on-failure -j "$jobs" --timeout 900 -L 'support|engine|signal|processor|editor' \
        -R 'RealtimeGuard|Thread|WhileBlocksArePublished|^EditorTest\.'
