#!/usr/bin/env bash
# Builds Tessel and runs every test: a normal build, a build with AddressSanitizer and
# UndefinedBehaviorSanitizer, and a short run of each fuzzer.
# TESSEL_TEST_BUILDS picks a subset, e.g. TESSEL_TEST_BUILDS=normal for a quick check.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

builds=${TESSEL_TEST_BUILDS:-"normal asan fuzz"}
jobs=$(nproc)
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
# Paths relative to the checkout, so a fresh clone elsewhere reuses the compiler cache.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
export CTEST_OUTPUT_ON_FAILURE=1

for b in $builds; do
  echo "== $b build"
  case $b in
    normal)
      cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
      cmake --build build
      if ! ctest --test-dir build -j"$jobs" --timeout 900; then
        # A test that drives a real web engine (the shell's window, or Chromium) has, rarely
        # and only in full runs, seen its page stop answering; its failure output then lists
        # the page's processes and what they wait on. Such a test gets one more run, said
        # aloud; any other failure stands.
        failed=build/Testing/Temporary/LastTestsFailed.log
        if [ ! -s "$failed" ] || grep -qvE '^[0-9]+:(Window[A-Za-z]*Test\.|UpdateWindowTest\.|webui_browser_)' "$failed"; then
          exit 1
        fi
        echo "== once more, the web-engine tests that failed:"
        cut -d: -f2 "$failed"
        ctest --test-dir build --rerun-failed --timeout 900
      fi
      ;;
    asan)
      # The shell's GTK/WebKit stack is not built with the sanitizers; its tests run in the normal build.
      cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSEL_SANITIZE=ON -DTESSEL_BUILD_SHELL=OFF >/dev/null
      cmake --build build-asan
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ctest --test-dir build-asan -j"$jobs" --timeout 1800
      ;;
    fuzz)
      CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DTESSEL_FUZZ=ON -DTESSEL_BUILD_TESTS=OFF -DTESSEL_BUILD_SHELL=OFF >/dev/null
      if cmake --build build-fuzz --target help | grep -q '^fuzzers:'; then
        cmake --build build-fuzz --target fuzzers
        scripts/run-fuzzers.sh build-fuzz "${TESSEL_FUZZ_SECONDS:-20}"
      else
        echo "no fuzzers yet"
      fi
      ;;
    *) echo "unknown build '$b'" >&2; exit 2 ;;
  esac
done
