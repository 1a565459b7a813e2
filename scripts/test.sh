#!/usr/bin/env bash
# Builds the controller with AddressSanitizer and UndefinedBehaviorSanitizer and runs the
# whole test suite (unit, component and virtual-lane tests); then the concurrency tests
# under ThreadSanitizer (a build of their own) and each fuzz target for a short, bounded
# time, and the pure unit tests cross-built for arm64 under qemu-user. Exits non-zero on
# any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

bash scripts/install-deps.sh

BUILD_DIR=build-ci
cmake -S . -B "$BUILD_DIR" -DZIVARAR_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
cmake --build "$BUILD_DIR" -j2

export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
(cd "$BUILD_DIR" && ctest --output-on-failure -j2)

TSAN_DIR=build-ci-tsan
cmake -S . -B "$TSAN_DIR" -DZIVARAR_TSAN=ON -DCMAKE_BUILD_TYPE=Debug
cmake --build "$TSAN_DIR" -j2 --target zivarar_tests
(cd "$TSAN_DIR" &&
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/tests/tsan.supp${TSAN_OPTIONS:+:$TSAN_OPTIONS}" \
    ctest --output-on-failure -j2)

bash scripts/fuzz.sh --seconds 10 --build-dir build-ci-fuzz

# The board's arm64 build: the pure unit tests cross-built and run under qemu-user (the
# full form, with a lane scenario and the arm64 package, is scripts/arm64.sh).
bash scripts/arm64.sh --quick
