#!/usr/bin/env bash
# package.sh [OUTDIR]: builds the release programs with Debian's hardening
# flags into build/package and makes the .deb packages "morvex" and
# "morvex-server" with CPack; they land in OUTDIR (default build/package/deb).
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-build/package/deb}")
jobs=${JOBS:-$(nproc)}
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
# CI sets MORVEX_WERROR=ON: the release build is its gcc Release -Werror check.
launcher+=("-DMORVEX_WERROR=${MORVEX_WERROR:-OFF}")
cmake -S . -B build/package -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVEX_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr "${launcher[@]}" \
  "-DCMAKE_CXX_FLAGS=$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
  "-DCMAKE_EXE_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)" \
  "-DCMAKE_MODULE_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)" >/dev/null
cmake --build build/package -j "$jobs"
mkdir -p "$out"
rm -f "$out"/*.deb
(cd build/package && cpack -G DEB -B "$out" >/dev/null)
rm -rf "$out/_CPack_Packages"
ls "$out"/*.deb
