#!/bin/sh
# Installs what is missing, then builds and runs the whole test suite
# (the layering and formatting checks included) twice: in an
# AddressSanitizer + UndefinedBehaviorSanitizer build, and in the Release
# configuration that users build (the setup page's browser tests run in this
# one only). Gives every fuzz target a short bounded run, as many at once as
# there are processors, then cross-builds the Windows program and runs its
# tests under wine (scripts/test-windows.sh). Warnings are errors in every
# build made here.
#
# VLQ_TESTDATA_DIR names the conformance data when it is not at
# ../shared/testdata beside the repository.
set -eu
cd "$(dirname "$0")/.."

./scripts/install-deps.sh --tests

jobs=$(nproc)
fuzz_seconds=${VLQ_FUZZ_SECONDS:-20}
testdata=""
if [ -n "${VLQ_TESTDATA_DIR:-}" ]; then
  testdata="-DVLQ_TESTDATA_DIR=$VLQ_TESTDATA_DIR"
fi

# shellcheck disable=SC2086
cmake --preset asan $testdata
cmake --build --preset asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ./scripts/test-session.sh ctest --test-dir build-asan --output-on-failure -j "$jobs"

# The configuration users build must build without a warning, its tests and
# benchmarks included; the suite then runs again at full optimisation.
# shellcheck disable=SC2086
cmake --preset release -DCMAKE_COMPILE_WARNING_AS_ERROR=ON $testdata
cmake --build --preset release -j "$jobs"
# The browser tests were installed above: missing, they fail rather than skip.
VLQ_REQUIRE_BROWSER=1 ./scripts/test-session.sh ctest --test-dir build-release --output-on-failure -j "$jobs"

cmake --preset fuzz
cmake --build --preset fuzz -j "$jobs"
# Each target fuzzes for fuzz_seconds on a processor of its own; a target
# that finds a crash shows the end of its output and fails the run.
ls build-fuzz/fuzz/fuzz_* | xargs -P "$jobs" -n 1 sh -c '
  target=$1
  name=$(basename "$target")
  corpus=$(mktemp -d)
  echo "Fuzzing $name for '"$fuzz_seconds"'s"
  if ! "$target" -max_total_time='"$fuzz_seconds"' -print_final_stats=0 "$corpus" fuzz/seeds/"${name#fuzz_}" \
      >"$corpus.log" 2>&1; then
    echo "$name failed:"; tail -50 "$corpus.log"; rm -rf "$corpus" "$corpus.log"; exit 1
  fi
  rm -rf "$corpus" "$corpus.log"
' sh

# The Windows program, cross-built and tested under wine; the dependencies
# it links are built once and then taken from their cache. The Linux side
# of its process tests comes from the Release build above.
VLQ_JOBS="$jobs" VLQ_LINUX_BUILD=build-release ./scripts/test-windows.sh

echo "All tests passed"
