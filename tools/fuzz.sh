#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz (one per estimator family) with
# address and undefined-behaviour sanitizers and runs each in turn.
#   tools/fuzz.sh [seconds per target (12)] [target ...]
# The targets come from the sanitized CMake build (preset "sanitize",
# build/sanitize), the same build the sanitized native tests run from.
# New inputs go to build/fuzz/corpus; the committed seeds stay as they are.
# Skipped, with a note, when clang++ is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-12}
shift || true
if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ not found; skipped"
  exit 0
fi
jobs=${FUZZ_JOBS:-3}
build=build/sanitize
out=build/fuzz
mkdir -p "$out/artifacts"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in tests/fuzz/*_fuzzer.cpp; do
    targets+=("$(basename "$source" .cpp)")
  done
fi
cmake --preset sanitize >/dev/null
cmake --build "$build" -j"$jobs" --target "${targets[@]}"

# allocator_may_return_null: a request too large for memory throws
# std::bad_alloc, which the library reports, rather than aborting.
export ASAN_OPTIONS=${ASAN_OPTIONS:-allocator_may_return_null=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
for target in "${targets[@]}"; do
  corpus="$out/corpus/$target"
  mkdir -p "$corpus"
  echo "== fuzz $target for ${seconds}s"
  log="$out/$target.log"
  status=0
  "$build/$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -malloc_limit_mb=1024 \
    -print_final_stats=1 -artifact_prefix="$out/artifacts/$target-" \
    "$corpus" "tests/fuzz/corpus/$target" >"$log" 2>&1 || status=$?
  grep -E '^(#[0-9]+ *DONE|stat::number_of_executed_units|SUMMARY)|runtime error' "$log" || true
  if [ "$status" -ne 0 ]; then
    tail -40 "$log"
    echo "fuzz: $target failed; reproducer in $out/artifacts/"
    exit 1
  fi
done
