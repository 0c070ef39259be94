#!/usr/bin/env bash
# The whole test run, from a fresh machine: installs what is missing, checks
# the formatting, builds the sanitizer configuration (gcc, warnings as errors)
# and runs every test with CTest; cross-builds the Windows programs and runs
# their tests and end-to-end run under wine (windows_test.sh, which uses the
# Linux programs of that build); builds the threaded tests (remote, server,
# hash lists) with clang, TSan and warnings as errors and runs them; then
# builds the fuzz targets and runs each for a short, bounded time; last
# checks the man pages and builds the Debian packages (gcc Release, warnings
# as errors) and checks them with lintian. Each configuration is
# built once and does double duty, to keep the run short on two cores.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/format.sh --check
bash scripts/build.sh asan
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export QT_QPA_PLATFORM=offscreen
(cd build/asan && ctest --output-on-failure -j "${JOBS:-$(nproc)}" --timeout 900)
bash scripts/windows_test.sh
bash scripts/tsan.sh
bash scripts/fuzz.sh "${FUZZ_SECONDS:-15}"
MORVEX_WERROR=ON bash scripts/check_dist.sh
