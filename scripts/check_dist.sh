#!/usr/bin/env bash
# check_dist.sh: what the release ships, checked as a distribution would:
# the man pages format without warnings, every text marked for translation
# is translated in each catalogue, the packages build and lintian finds
# no error in them, the desktop entry they carry is valid, and the packaged
# program opens its window from the packaged module.
set -euo pipefail
cd "$(dirname "$0")/.."

for page in docs/man/*.[0-9]; do
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
  if [ -n "$warnings" ]; then
    echo "check_dist: $page: $warnings" >&2
    exit 1
  fi
done
echo "check_dist: man pages format without warnings"

bash scripts/update_po.sh --check
echo "check_dist: every translated text of the sources is in each catalogue"

out=build/package/deb
bash scripts/package.sh "$out" >/dev/null
lintian --fail-on error --tag-display-limit 0 "$out"/*.deb
echo "check_dist: lintian reports no error in $(cd "$out" && echo *.deb)"

extract=$(mktemp -d)
trap 'rm -rf "$extract"' EXIT
dpkg-deb -x "$out"/morvex_*.deb "$extract"
desktop-file-validate "$extract/usr/share/applications/morvex.desktop"
echo "check_dist: desktop entry is valid"

# The packaged program opens its window from the packaged module: it carries
# its own C++ run-time library and exports only its own symbols to the
# module, so a symbol the module misses stops the load, which no test of the
# sanitizer build would see. The screenshot run builds the list of the
# descriptor named like the program, and quits.
tree="$extract/tree"
mkdir -p "$tree/sub"
echo a >"$tree/a.txt"
echo b >"$tree/sub/b.txt"
printf '[source]\r\ndir=%s\r\nlist=FileList.md5\r\n' "$tree" >"$extract/usr/bin/morvex.ini"
if ! env -u MORVEX_FRONT -u WAYLAND_DISPLAY QT_QPA_PLATFORM=offscreen DISPLAY=:offscreen \
  HOME="$extract" XDG_CONFIG_HOME="$extract/config" MORVEX_SCREENSHOT_DIR="$extract/shots" \
  timeout 120 "$extract/usr/bin/morvex" >"$extract/window.log" 2>&1 ||
  [ ! -f "$tree/FileList.md5" ] || [ ! -f "$extract/shots/main_source.png" ]; then
  echo "check_dist: the packaged program did not open its window:" >&2
  cat "$extract/window.log" >&2
  exit 1
fi
echo "check_dist: the packaged program opens its window from the packaged module"
