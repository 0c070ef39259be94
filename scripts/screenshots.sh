#!/usr/bin/env bash
# screenshots.sh [morvex binary]: starts the window under Xvfb on a sample
# descriptor and saves PNG screenshots into docs/screenshots/: the main
# window's two pages, the filter dialog, and the progress window during a
# long list build. The program grabs its own windows when
# MORVEX_SCREENSHOT_DIR is set, then quits.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bin="${1:-}"
if [ -z "$bin" ]; then
  for candidate in build/release/bin/morvex build/ui/bin/morvex build/debug/bin/morvex; do
    if [ -x "$candidate" ]; then bin="$candidate"; break; fi
  done
fi
if [ -z "$bin" ] || [ ! -x "$bin" ]; then
  echo "screenshots.sh: no morvex binary built with the window (MORVEX_GUI=ON)" >&2
  exit 1
fi
command -v xvfb-run >/dev/null || { echo "screenshots.sh: xvfb-run is missing" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/morvex-shots-XXXXXX")
trap 'rm -rf "$work"' EXIT
target="$work/target"
mkdir -p "$target"
# Enough data for the build to last a few seconds, so that the progress
# window can be caught with a file name in it.
for d in $(seq 1 20); do
  mkdir -p "$target/data/part$d"
  for f in $(seq 1 100); do
    head -c 262144 /dev/zero > "$target/data/part$d/block$f.bin"
  done
done
printf 'Sample application\r\n' > "$target/readme.txt"

# The program opens the descriptor named like itself when started without a
# command, so it runs from a copy beside one.
cp "$bin" "$work/morvex"
printf '[source]\r\ndir=%s\r\nlist=FileList.md5\r\nmaster=/srv/master/app\r\nexmask=*.tmp;*.log\r\n' \
  "$target" > "$work/morvex.ini"

# An ASan build reports the leaks of the desktop libraries at exit.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
out="$root/docs/screenshots"
mkdir -p "$out"
rm -f "$out"/*.png
HOME="$work" XDG_CONFIG_HOME="$work/config" MORVEX_SCREENSHOT_DIR="$out" \
  xvfb-run -a -s "-screen 0 1280x800x24" "$work/morvex"
ls -l "$out"
