#!/usr/bin/env bash
# Builds the controller with AddressSanitizer and UndefinedBehaviorSanitizer and runs the
# whole test suite (unit, component and virtual-lane tests). Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

BUILD_DIR=build-ci
cmake -S . -B "$BUILD_DIR" -DZIVARAR_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
cmake --build "$BUILD_DIR" -j2

export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
cd "$BUILD_DIR"
ctest --output-on-failure -j2
