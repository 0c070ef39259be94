#!/usr/bin/env bash
# The whole test run, from a fresh machine: installs what is missing, checks
# the formatting, builds the sanitizer configuration and runs every test with
# CTest; builds everything with warnings as errors (gcc Release, clang); runs
# the threaded tests (remote, server, hash lists) under ThreadSanitizer; then
# builds the fuzz targets and runs each for a short, bounded time; last checks
# the man pages and builds the Debian packages and checks them with lintian.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/format.sh --check
bash scripts/build.sh asan
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export QT_QPA_PLATFORM=offscreen
(cd build/asan && ctest --output-on-failure -j "${JOBS:-$(nproc)}" --timeout 900)
bash scripts/build.sh werror
bash scripts/build.sh clang
bash scripts/tsan.sh
bash scripts/fuzz.sh "${FUZZ_SECONDS:-15}"
bash scripts/check_dist.sh
