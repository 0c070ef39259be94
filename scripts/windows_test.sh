#!/usr/bin/env bash
# The Windows programs and their tests, cross-built and run under wine:
#   1. builds morvex.exe, morvex-server.exe and the test binaries
#      (scripts/build.sh windows);
#   2. runs the test binaries under wine64 with CTest, one test per binary:
#      base, platform, hash lists, sync, remote and server. The test sources
#      that make their fixtures with POSIX calls (symbolic links, FIFOs,
#      mounts, chown, setenv) are left out of the Windows build; each
#      folder's tests/<folder>/CMakeLists.txt names them and says why;
#   3. runs scripts/windows_e2e.sh against the Linux programs of build/asan
#      (built here when missing).
# Wine gets a prefix of its own in a temporary directory, without a display
# (the null graphics driver still keeps windows and their messages, which
# the debug viewer and identity window tests need), and it is removed at the
# end. JOBS caps the parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}

bash scripts/build.sh windows
if [[ ! -x build/asan/bin/morvex || ! -x build/asan/bin/morvex-server ]]; then
  bash scripts/build.sh asan morvex morvex-server
fi

export WINEPREFIX
WINEPREFIX=$(mktemp -d /tmp/morvex-wine.XXXXXX)
export WINEDEBUG=-all
# No downloads of the .NET and HTML engines wine would offer to install.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
wine64=/usr/lib/wine/wine64
[[ -x $wine64 ]] || wine64=wine64
cleanup() {
  # Only the wine server of this prefix: it would otherwise linger.
  wineserver -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT

"$wine64" wineboot -i >/dev/null 2>&1
"$wine64" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
wineserver -w

(cd build/windows && ctest --output-on-failure -j "$jobs" --timeout 900)
bash scripts/windows_e2e.sh build/windows/bin build/asan/bin
