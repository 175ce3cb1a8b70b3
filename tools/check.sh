#!/usr/bin/env bash
# Every test: native (plain and sanitized), the testthat suite, R CMD build + check.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
jobs=$(nproc)
export MAKEFLAGS="-j${jobs}"

passed=0
native() {  # build dir, extra cmake flags...
  local dir=$1; shift
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j"${jobs}"
  ctest --test-dir "$dir" --output-on-failure -j"${jobs}" | tee "$dir/ctest.log"
  local n
  n=$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$dir/ctest.log")
  passed=$((passed + n))
}

echo "== native tests"
native build/release -DCMAKE_BUILD_TYPE=Release
echo "== native tests under address and undefined-behaviour sanitizers"
# clang at -O1 with the assertions kept (preset "sanitize"); the fuzzers below
# are linked from the same objects.
native build/sanitize --preset sanitize

echo "== R CMD build"
rm -rf build/check && mkdir -p build/check
(cd build/check && R CMD build --no-build-vignettes ../.. >build.log 2>&1) || { cat build/check/build.log; exit 1; }
tarball=$(ls build/check/zentroval_*.tar.gz)

# The check installs the package once, into the library every R stage below
# uses; its own run of the tests is left to the two locale runs after it.
echo "== R CMD check"
lib=$(pwd)/build/Rlib
rm -rf "$lib" && mkdir -p "$lib"
(cd build/check && _R_CHECK_FORCE_SUGGESTS_=false R CMD check --no-manual --no-tests --library="$lib" \
  "$(basename "$tarball")") | tee build/check/check.log
if grep -qE '^Status:.*(ERROR|WARNING)' build/check/check.log; then
  echo "R CMD check reported an ERROR or a WARNING"
  exit 1
fi

echo "== testthat"
# Once in a UTF-8 locale and once in the C locale, where caller words outside
# ASCII must still come back as R shows them.
for locale in C.UTF-8 C; do
  echo "-- LC_ALL=${locale}"
  LC_ALL="${locale}" R_LIBS="$lib" Rscript tools/testthat.R | tee build/testthat.log
  n=$(sed -n 's/^testthat: \([0-9]*\) passed.*/\1/p' build/testthat.log)
  passed=$((passed + n))
done

echo "== hostile sweep (bounded run)"
R_LIBS="$lib" Rscript tests/hostile/sweep.R --calls=3000 --jobs=2

echo "== fuzzers (short runs)"
FUZZ_JOBS="${jobs}" bash tools/fuzz.sh 12

echo "${passed} passed, 0 failed"
