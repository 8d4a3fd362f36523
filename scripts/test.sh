#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite:
# the unit and end-to-end tests on the release build, then the unit tests again
# under AddressSanitizer + UndefinedBehaviorSanitizer with a bounded fuzz run.
#   --quick   skip the sanitizer and fuzz pass
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
[ "${1:-}" = "--quick" ] && quick=1
jobs=$(nproc)

./scripts/setup.sh

echo "== format"
# Before anything builds: a file the project's .clang-format would change is
# named here and fails the run.
./scripts/check-format.sh

echo "== release build"
# The end-to-end test names the saved file through the environment; a
# product build (the option's default) ignores that variable.
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DRETROGRAB_E2E_SAVE_PATH=ON
cmake --build build -j"$jobs"

echo "== package build (product configuration, build-pkg)"
# Built here rather than inside the test run, where it would compete with the
# timed end-to-end tests; the package tests then find it up to date.
./scripts/package.sh build-pkg

echo "== tests (release)"
# Unit tests that read the live pointer state need an X display; the
# end-to-end test starts its own. Without -noreset the server resets each time
# its last client leaves, and a test connecting just then dies of SIGPIPE.
xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" ctest --test-dir build --output-on-failure -j"$jobs"

[ "$quick" -eq 1 ] && exit 0

echo "== sanitizer build (clang, ASan + UBSan, libFuzzer)"
CC=clang CXX=clang++ cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRETROGRAB_SANITIZE=ON
cmake --build build-asan -j"$jobs"

echo "== tests (sanitizers, bounded fuzz run)"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$PWD/tests/ubsan.supp"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp"
xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" ctest --test-dir build-asan --output-on-failure -j"$jobs"
