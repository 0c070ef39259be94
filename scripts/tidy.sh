#!/usr/bin/env bash
# tidy.sh [FILE...]: clang-tidy with the root .clang-tidy over our sources (or
# the files named), using the compile commands of the clang build (configured
# here when missing). Prints the findings; exit status 1 when there are any.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -f build/clang/compile_commands.json ]; then
  cmake -S . -B build/clang -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMORVEX_WERROR=ON \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
fi
# The Qt sources, the window's tests among them, need their generated moc
# files.
if [ -d build/clang/ui ]; then
  mapfile -t autogen < <(ninja -C build/clang -t targets all | sed -n 's/^\([A-Za-z0-9_]*_autogen\): .*/\1/p')
  if ((${#autogen[@]})); then cmake --build build/clang --target "${autogen[@]}" >/dev/null; fi
fi
files=("$@")
if ((${#files[@]} == 0)); then
  mapfile -t files < <(git ls-files -- '*.cpp' | grep -v '^hashlist/case_fold_table.cpp$\|^base/case_fold_table.cpp$')
fi
run-clang-tidy-14 -quiet -p build/clang -j "${JOBS:-$(nproc)}" "${files[@]}" >build/clang/tidy.log 2>&1 || true
if grep -E '(warning|error): ' build/clang/tidy.log | sort -u; then
  echo "tidy.sh: findings above (full output in build/clang/tidy.log)" >&2
  exit 1
fi
echo "tidy.sh: ${#files[@]} files clean"
