#!/usr/bin/env bash
# Builds the controller with AddressSanitizer and UndefinedBehaviorSanitizer and runs the
# whole test suite (unit, component and virtual-lane tests); then the concurrency tests
# under ThreadSanitizer (a build of their own) and each fuzz target for a short, bounded
# time, and the pure unit tests cross-built for arm64 under qemu-user. Exits non-zero on
# any failure.
#
# The suite spends most of its time waiting on the lanes' clocks, so the other three
# builds (and the arm64 system root's download) run beside it at the lowest CPU and I/O
# priority, where they take only what the tests leave idle.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

stages=()
stage_start=$SECONDS
stage() { stages+=("$(printf '%-34s %5d s' "$1" $((SECONDS - stage_start)))"); stage_start=$SECONDS; }

bash scripts/install-deps.sh

BUILD_DIR=build-ci
TSAN_DIR=build-ci-tsan
FUZZ_DIR=build-ci-fuzz
cmake -S . -B "$BUILD_DIR" -DZIVARAR_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
cmake --build "$BUILD_DIR" -j2
stage "ASan+UBSan build"

side_log="$ROOT/$BUILD_DIR/side-builds.log"
setsid nice -n 19 ionice -c 3 bash -c "set -e
  cmake -S . -B '$TSAN_DIR' -DZIVARAR_TSAN=ON -DCMAKE_BUILD_TYPE=Debug
  cmake --build '$TSAN_DIR' -j2 --target zivarar_tests
  bash scripts/fuzz.sh --build-only --build-dir '$FUZZ_DIR'
  bash scripts/arm64.sh --quick --build-only" >"$side_log" 2>&1 &
side=$!
trap 'kill -- -$side 2>/dev/null || true' EXIT

export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
(cd "$BUILD_DIR" && ctest --output-on-failure -j2)
stage "ASan+UBSan tests"

# The tests of what reads the time of day (the start-up update's hour-3 skip, dark mode,
# the ads window, the display application's schedule, the day's file names) once more
# with the wall clock at 03:30 local, faked by libfaketime for the tests and every
# controller they start (the monotonic clock stays real).
fake_from_now=$(( $(date -d 'today 03:30:00' +%s) - $(date +%s) ))
(cd "$BUILD_DIR" &&
  ASAN_OPTIONS="$ASAN_OPTIONS:verify_asan_link_order=0" \
    faketime -m --exclude-monotonic -f "$(printf '%+d' "$fake_from_now")" \
    ctest --output-on-failure -j2 \
      -R '^(UpdateLane|LaneStartup|LogRetention[A-Za-z]*|Display(Mode|Ads)|FESchedule|Settlement|TrackingTest)\.')
stage "local-time tests at 03:30 (faketime)"

if ! wait "$side"; then
  tail -n 80 "$side_log"
  echo "test: the TSan, fuzz or arm64 build failed (whole log: $side_log)" >&2
  exit 1
fi
trap - EXIT
stage "waiting for the side builds"

cmake --build "$TSAN_DIR" -j2 --target zivarar_tests
(cd "$TSAN_DIR" &&
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/tests/tsan.supp${TSAN_OPTIONS:+:$TSAN_OPTIONS}" \
    ctest --output-on-failure -j2)
stage "TSan tests"

bash scripts/fuzz.sh --seconds 10 --build-dir "$FUZZ_DIR"
stage "fuzz targets, 10 s each"

# The board's arm64 build: the pure unit tests cross-built and run under qemu-user (the
# full form, with a lane scenario and the arm64 package, is scripts/arm64.sh).
bash scripts/arm64.sh --quick
stage "arm64 unit tests under qemu"

echo "test: all passed"
printf '  %s\n' "${stages[@]}"
