#!/usr/bin/env bash
# build.sh [release|asan|fuzz|bench]: configures and builds one configuration
# into build/<name>. Release is what users run; asan is the test build.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
jobs=${JOBS:-$(nproc)}
case "$kind" in
  release) args=(-DCMAKE_BUILD_TYPE=Release) ;;
  asan)    args=(-DCMAKE_BUILD_TYPE=Debug -DMORVEX_SANITIZE=ON) ;;
  fuzz)    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVEX_FUZZ=ON -DMORVEX_GUI=OFF
                 -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  bench)   args=(-DCMAKE_BUILD_TYPE=Release -DMORVEX_BENCH=ON -DMORVEX_TESTS=OFF) ;;
  *) echo "usage: build.sh [release|asan|fuzz|bench]" >&2; exit 2 ;;
esac
cmake -S . -B "build/$kind" -G Ninja "${args[@]}" >/dev/null
cmake --build "build/$kind" -j "$jobs"
