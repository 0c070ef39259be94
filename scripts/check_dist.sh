#!/usr/bin/env bash
# check_dist.sh: what the release ships, checked as a distribution would:
# the man pages format without warnings, every text marked for translation
# is translated in each catalogue, the packages build and lintian finds
# no error in them, and the desktop entry they carry is valid.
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
