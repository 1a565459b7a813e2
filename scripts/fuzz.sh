#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (clang, ASan+UBSan) in their own build folder and
# runs each for a bounded time, starting from seeds generated from the formats
# (fuzz/make-corpus.py) and the corpus earlier runs kept in <build>/corpus/<target>.
# A crash, a leak, a hang or a failed check fails the script; the input that caused it is
# kept in <build>/crashes/<target>/ (replay: <build>/<target> <file>).
# Prints each target's executions per second.
#
# Usage: scripts/fuzz.sh [--seconds N] [--only TARGET] [--build-dir DIR] [--build-only]
#   --seconds N   run time of each target (default 300)
#   --only T      run only target T (e.g. reader_frame_fuzz)
#   --build-only  build the targets and stop
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_EACH=300
ONLY=""
BUILD_ONLY=0
BUILD_DIR=build-fuzz
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) SECONDS_EACH="$2"; shift 2 ;;
    --only) ONLY="$2"; shift 2 ;;
    --build-dir) BUILD_DIR="$2"; shift 2 ;;
    --build-only) BUILD_ONLY=1; shift ;;
    *) echo "usage: $0 [--seconds N] [--only TARGET] [--build-dir DIR] [--build-only]" >&2; exit 2 ;;
  esac
done

cmake -S . -B "$BUILD_DIR" -DZIVARAR_FUZZ=ON -DZIVARAR_TESTS=OFF -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$BUILD_DIR" -j2 --target fuzzers
[ "$BUILD_ONLY" -eq 1 ] && exit 0

rm -rf "$BUILD_DIR/seeds"
python3 fuzz/make-corpus.py "$BUILD_DIR/seeds"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

failed=()
summary=()
for src in fuzz/*_fuzz.cpp; do
  target=$(basename "$src" .cpp)
  if [ -n "$ONLY" ] && [ "$ONLY" != "$target" ]; then continue; fi
  mkdir -p "$BUILD_DIR/corpus/$target" "$BUILD_DIR/crashes/$target"
  log="$BUILD_DIR/$target.log"
  # The longest input each parser takes from its peer, and a little more: the seeds hold
  # hostile documents of that size (deep nesting, a megabyte of 0xFF).
  case "$target" in
    cloud_reply_fuzz|gate_list_fuzz|reader_frame_fuzz|version_files_fuzz) max_len=1100000 ;;
    config_fuzz) max_len=262144 ;;
    command_request_fuzz) max_len=70000 ;;
    service2_reply_fuzz) max_len=2048 ;;
    *) max_len=16384 ;;
  esac
  echo "fuzz: $target for ${SECONDS_EACH} s"
  if "$BUILD_DIR/$target" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 -max_len="$max_len" \
      -print_final_stats=1 -artifact_prefix="$BUILD_DIR/crashes/$target/" \
      "$BUILD_DIR/corpus/$target" "$BUILD_DIR/seeds/$target" >"$log" 2>&1; then
    status=ok
  else
    status=FAILED
    failed+=("$target")
    tail -n 60 "$log"
  fi
  # "Done 123456 runs in 10 second(s)"
  read -r runs secs < <(sed -n 's/^Done \([0-9]*\) runs in \([0-9]*\) second.*/\1 \2/p' "$log" | tail -n 1) || true
  rate="-"
  if [ -n "${runs:-}" ] && [ "${secs:-0}" -gt 0 ]; then rate=$((runs / secs)); fi
  summary+=("$(printf '%-22s %8s exec/s  %6s corpus files  %s' "$target" "$rate" \
    "$(find "$BUILD_DIR/corpus/$target" -type f | wc -l)" "$status")")
  runs=""; secs=""
done

echo "fuzz summary (${SECONDS_EACH} s each):"
printf '  %s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: FAILED: ${failed[*]} (inputs in $BUILD_DIR/crashes/)" >&2
  exit 1
fi
