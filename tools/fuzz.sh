#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz (one per estimator family) with
# address and undefined-behaviour sanitizers and runs each in turn.
#   tools/fuzz.sh [seconds per target (12)] [target ...]
# New inputs go to build/fuzz/corpus; the committed seeds stay as they are.
# Skipped, with a note, when clang++ is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-12}
shift || true
CXX=${FUZZ_CXX:-clang++}
if ! command -v "$CXX" >/dev/null; then
  echo "fuzz: $CXX not found; skipped"
  exit 0
fi
jobs=${FUZZ_JOBS:-3}
out=build/fuzz
eigen=$(Rscript -e "cat(system.file('include', package = 'RcppEigen'))")
spectra=$(Rscript -e "cat(system.file('include', package = 'RSpectra'))")
flags=(-std=c++17 -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all
       -Isrc -isystem "$eigen" -isystem "$spectra")
mkdir -p "$out/obj" "$out/artifacts"

# Objects are rebuilt when their source, or any header, is newer.
newest_header=$(find src tests/fuzz -name '*.h' -printf '%T@\n' | sort -n | tail -1)
objects=()
stale=()
for source in src/core/*.cpp src/loss/*.cpp src/moment/*.cpp src/likelihood/*.cpp; do
  [ -e "$source" ] || continue
  object="$out/obj/$(echo "${source#src/}" | tr / _).o"
  objects+=("$object")
  if [ ! -e "$object" ] || [ "$source" -nt "$object" ] ||
     [ "$(stat -c %Y "$object")" -lt "${newest_header%.*}" ]; then
    stale+=("$source:$object")
  fi
done
if [ ${#stale[@]} -gt 0 ]; then
  printf '%s\n' "${stale[@]}" | xargs -P "$jobs" -I{} sh -c \
    'src=${1%%:*}; obj=${1#*:}; shift; "$0" "$@" -fsanitize=fuzzer-no-link -c "$src" -o "$obj"' \
    "$CXX" {} "${flags[@]}"
fi

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in tests/fuzz/*_fuzzer.cpp; do
    targets+=("$(basename "$source" .cpp)")
  done
fi
for target in "${targets[@]}"; do
  if [ ! -e "$out/$target" ] || [ "tests/fuzz/$target.cpp" -nt "$out/$target" ] ||
     [ ${#stale[@]} -gt 0 ]; then
    "$CXX" "${flags[@]}" -fsanitize=fuzzer "tests/fuzz/$target.cpp" "${objects[@]}" -o "$out/$target"
  fi
done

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
  "$out/$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -malloc_limit_mb=1024 \
    -print_final_stats=1 -artifact_prefix="$out/artifacts/$target-" \
    "$corpus" "tests/fuzz/corpus/$target" >"$log" 2>&1 || status=$?
  grep -E '^(#[0-9]+ *DONE|stat::number_of_executed_units|SUMMARY)|runtime error' "$log" || true
  if [ "$status" -ne 0 ]; then
    tail -40 "$log"
    echo "fuzz: $target failed; reproducer in $out/artifacts/"
    exit 1
  fi
done
