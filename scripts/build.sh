#!/usr/bin/env bash
# build.sh [CONFIG [TARGET...]]: configures and builds one configuration into
# build/<CONFIG> (all targets, or only those named).
#   release  what users run
#   asan     the test build (gcc): AddressSanitizer and UndefinedBehaviorSanitizer,
#            warnings as errors
#   werror   gcc Release with warnings as errors, tests included (CI gets the
#            same check from the package build, see check_dist.sh)
#   clang    clang with warnings as errors, tests included
#   tsan     clang with ThreadSanitizer and warnings as errors, without the
#            window (CI builds the threaded tests with it: its clang check)
#   fuzz     the libFuzzer targets (clang, warnings as errors)
#   bench    the benchmarks
#   windows  morvex.exe, morvex-server.exe and the tests that run under wine,
#            cross-built with mingw-w64 (cmake/mingw-w64-x86_64.cmake),
#            warnings as errors
# JOBS caps the parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
shift || true
jobs=${JOBS:-$(nproc)}
clang=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
case "$kind" in
  release) args=(-DCMAKE_BUILD_TYPE=Release) ;;
  asan)    args=(-DCMAKE_BUILD_TYPE=Debug -DMORVEX_SANITIZE=ON -DMORVEX_WERROR=ON) ;;
  werror)  args=(-DCMAKE_BUILD_TYPE=Release -DMORVEX_WERROR=ON) ;;
  clang)   args=(-DCMAKE_BUILD_TYPE=Debug -DMORVEX_WERROR=ON "${clang[@]}") ;;
  tsan)    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVEX_TSAN=ON -DMORVEX_WERROR=ON -DMORVEX_GUI=OFF
                 "${clang[@]}") ;;
  fuzz)    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVEX_FUZZ=ON -DMORVEX_GUI=OFF -DMORVEX_WERROR=ON
                 "${clang[@]}") ;;
  bench)   args=(-DCMAKE_BUILD_TYPE=Release -DMORVEX_BENCH=ON -DMORVEX_TESTS=OFF) ;;
  windows) args=(-DCMAKE_BUILD_TYPE=Release -DMORVEX_WERROR=ON -DMORVEX_GUI=OFF
                 -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake") ;;
  *) echo "usage: build.sh [release|asan|werror|clang|tsan|fuzz|bench|windows] [TARGET...]" >&2; exit 2 ;;
esac
cmake -S . -B "build/$kind" -G Ninja "${args[@]}" >/dev/null
targets=()
if (($#)); then targets=(--target "$@"); fi
cmake --build "build/$kind" -j "$jobs" "${targets[@]}"
