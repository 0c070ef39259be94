#!/usr/bin/env bash
# threads_compare.sh: `morvex build` of an MD5 list with 1, 2, 4, 8 and 16
# hashing threads (MORVEX_HASH_THREADS) and with the default, side by side,
# on a tree of small files (0-4 KiB) and on a tree of 1 MiB files, each
# pinned to 2 cores, 4 cores and all cores in turn; md5sum over the same
# files as the reference. The default should be within 10% of the fastest
# thread count on every line. Warm page cache; the sides run in turns and
# each figure is a median with its spread (bench/lib.sh).
#
#   bash bench/threads_compare.sh [SMALL_FILES] [BIG_FILES]   (defaults 100000 256)
#   CORESETS="0-1 0-3 all" the taskset core lists; REPS=n; KEEP=1 keeps the trees.
source "$(dirname "$0")/lib.sh" "$@"
set -euo pipefail
cd "$(dirname "$0")/.."
small=${1:-100000}
big=${2:-256}
coresets=${CORESETS:-0-1 0-3 all}
bin="${MORVEX_BIN:-$PWD/build/release/bin/morvex}"
if [ ! -x "$bin" ]; then JOBS=${JOBS:-4} bash scripts/build.sh release >/dev/null; fi
export MORVEX_FRONT=console
work=$(mktemp -d "${TMPDIR:-/tmp}/morvex-threads-bench-XXXXXX")
BENCH_TMP=$work
if [ -z "${KEEP:-}" ]; then trap 'rm -rf "$work"' EXIT; fi

# gen DIR COUNT MINSIZE MAXSIZE: COUNT files in 100-file directories.
gen() {
  python3 - "$@" <<'PY'
import os, random, sys
root, count, lo, hi = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rnd = random.Random(5)
block = os.urandom(2 << 20)
for i in range(count):
    d = os.path.join(root, "d%03d" % (i // 10000), "s%03d" % (i // 100 % 100))
    os.makedirs(d, exist_ok=True)
    size = rnd.randint(lo, hi)
    off = rnd.randint(0, len(block) - size)
    with open(os.path.join(d, "f%07d.dat" % i), "wb") as f:
        f.write(block[off:off + size])
PY
}
echo "generating $small files of 0-4 KiB and $big files of 1 MiB ..."
gen "$work/small" "$small" 0 4096
gen "$work/big" "$big" 1048576 1048576
for t in small big; do
  printf '[source]\r\ndir=%s\r\nlist=FileList.md5\r\n' "$work/$t" >"$work/$t.ini"
  (cd "$work/$t" && find . -type f -name '*.dat' -printf '%P\0' | sort -z >"$work/$t.names")
  find "$work/$t" -type f -exec cat {} + >/dev/null
done
md5sum_all() { cd "$work/$1" && "${pin[@]}" xargs -0 md5sum -- <"$work/$1.names"; }

for set in $coresets; do
  if [ "$set" = all ]; then pin=(env); else pin=(taskset -c "$set"); fi
  for t in small big; do
    echo
    bench_machine "${pin[@]}"
    echo "tree: $t ($([ $t = small ] && echo "$small files of 0-4 KiB" || echo "$big files of 1 MiB")), cores $set"
    side def : "${pin[*]} \"\$bin\" build \"\$work/$t.ini\""
    for n in 1 2 4 8 16; do
      side "t$n" : "MORVEX_HASH_THREADS=$n ${pin[*]} \"\$bin\" build \"\$work/$t.ini\""
    done
    side md5sum : "md5sum_all $t"
    measure
    fastest=t1
    for n in 2 4 8 16; do [ "${MED[t$n]}" -lt "${MED[$fastest]}" ] && fastest=t$n; done
    printf '  %-10s %-28s %s\n' "threads" "time" "ratio to the fastest ($fastest)"
    for s in def t1 t2 t4 t8 t16 md5sum; do
      printf '  %-10s %-28s %sx\n' "${s#t}" "$(fmt "$s")" "$(ratio_of "$s" "$fastest")"
    done
    awk -v d="${MED[def]}" -v f="${MED[$fastest]}" 'BEGIN {
      printf "  default within 10%% of the fastest: %s\n", (d <= 1.1 * f ? "yes" : "NO") }'
  done
done
