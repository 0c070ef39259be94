#!/usr/bin/env bash
# window_compare.sh: command mode with a display (the progress window under
# Xvfb) against the console front, side by side in one run, on the same
# first sync of a generated 20,000-file master into an empty target. Uses
# the release build (built if missing).
#
#   bash bench/window_compare.sh [FILES]     (default 20000)
#   MORVEX_BIN=path measures another build; REPS=n runs per figure (median).
set -euo pipefail
cd "$(dirname "$0")/.."
files=${1:-20000}
bin="${MORVEX_BIN:-$PWD/build/release/bin/morvex}"
if [ ! -x "$bin" ]; then bash scripts/build.sh release >/dev/null; fi
command -v Xvfb >/dev/null || { echo "Xvfb is missing (bash scripts/setup.sh)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/morvex-wbench-XXXXXX")
xvfb=
cleanup() {
  if [ -n "$xvfb" ]; then kill "$xvfb" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

python3 - "$work/master" "$files" <<'PY'
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
rnd = random.Random(7)
block = os.urandom(1 << 16)
for i in range(count):
    d = os.path.join(root, "d%02d" % (i // 2000), "s%02d" % (i // 100 % 20))
    os.makedirs(d, exist_ok=True)
    size = rnd.randint(256, 4096)
    with open(os.path.join(d, "f%06d.dat" % i), "wb") as f:
        f.write(block[:size])
PY

# An X server of our own for the whole run; -displayfd tells us its number.
exec {fd}<> <(:)
Xvfb -displayfd "$fd" -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb=$!
read -r -t 20 display <&"$fd" || { cat "$work/xvfb.log" >&2; exit 1; }

fresh() {
  rm -rf "$work/target"
  mkdir -p "$work/target"
  printf '[source]\r\nmaster=%s\r\nlist=FileList.md5\r\n' "$work/master" >"$work/target/App.ini"
}
now() { date +%s%N; }
reps=${REPS:-5}
# once CMD...: a fresh target with the disk written back (not timed), then CMD;
# prints its wall time in ms.
once() {
  fresh
  sync
  local t0
  t0=$(now)
  "$@" >/dev/null 2>"$work/last.err" || { cat "$work/last.err" >&2; echo "failed: $*" >&2; exit 1; }
  echo $((($(now) - t0) / 1000000))
}
median() { printf '%s\n' "$@" | sort -n | sed -n "$((($# + 1) / 2))p"; }

# The master's list is built once, so both fronts do the same work: read a
# fresh list, scan the empty target, copy every file.
printf '[source]\r\nlist=FileList.md5\r\n' >"$work/master/Master.ini"
MORVEX_FRONT=console "$bin" build "$work/master/Master.ini" >/dev/null 2>&1

console() { env -u DISPLAY -u WAYLAND_DISPLAY MORVEX_FRONT=console "$bin" sync "$work/target/App.ini"; }
window() { env -u MORVEX_FRONT -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY=":$display" "$bin" sync "$work/target/App.ini"; }
# Alternating runs, so that neither front pays for the other's write-back.
cs=() ws=()
for ((r = 0; r < reps; r++)); do
  cs+=("$(once console)")
  ws+=("$(once window)")
done
tConsole=$(median "${cs[@]}")
tWindow=$(median "${ws[@]}")
printf '%-52s %7s ms  (runs: %s)\n' "console front, sync of $files files" "$tConsole" "${cs[*]}"
printf '%-52s %7s ms  (runs: %s)\n' "progress window on Xvfb, same sync" "$tWindow" "${ws[*]}"
printf 'window / console: %sx (goal <= 1.20)\n' \
  "$(python3 -c "print('%.2f' % ($tWindow / max($tConsole, 1)))")"
