#!/usr/bin/env bash
# start_compare.sh: what starting the program costs. `morvex --version` 100
# times in a row against `md5sum --version` (a program of the same kind that
# links almost nothing), the number of shared libraries each loads, and
# `morvex check` of a 1,000-file tree against `md5sum -c` of the same files,
# in command mode without a display. Warm page cache; the sides run in turns
# and each figure is a median with its spread (bench/lib.sh).
#
#   bash bench/start_compare.sh [FILES]          (default 1000)
#   MORVEX_BIN=path measures another build; REPS=n; CPUS=0-3 pins to cores.
source "$(dirname "$0")/lib.sh" "$@"
set -euo pipefail
cd "$(dirname "$0")/.."
files=${1:-1000}
bin="${MORVEX_BIN:-$PWD/build/release/bin/morvex}"
if [ ! -x "$bin" ]; then JOBS=${JOBS:-4} bash scripts/build.sh release >/dev/null; fi
unset DISPLAY WAYLAND_DISPLAY
work=$(mktemp -d "${TMPDIR:-/tmp}/morvex-start-bench-XXXXXX")
BENCH_TMP=$work
trap 'rm -rf "$work"' EXIT

python3 - "$work/tree" "$files" <<'PY'
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
rnd = random.Random(3)
for i in range(count):
    d = os.path.join(root, "d%02d" % (i // 100))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d.txt" % i), "wb") as f:
        f.write(os.urandom(rnd.randint(0, 4096)))
PY
printf '[source]\r\ndir=%s\r\nlist=FileList.md5\r\n' "$work/tree" >"$work/tree.ini"
"$bin" build "$work/tree.ini" >/dev/null 2>&1
(cd "$work/tree" && find . -name '*.txt' -printf '%P\n' | sort | xargs md5sum >"$work/sums.md5")
cat "$work"/tree/*/* >/dev/null

hundred() { for _ in $(seq 100); do "$@" >/dev/null; done; }
echo
bench_machine
row_header morvex md5sum
side m : 'hundred "$bin" --version'
side t : 'hundred md5sum --version'
measure
row "--version, 100 starts" m t
side m : '"$bin" check "$work/tree.ini"'
side t : '(cd "$work/tree" && md5sum -c --quiet "$work/sums.md5")'
measure
row "check of $files files vs md5sum -c" m t 1.0
libs() { ldd "$1" | grep -c '=>' || true; }
echo "shared libraries loaded: morvex $(libs "$bin"), md5sum $(libs "$(command -v md5sum)")"
bench_machine
