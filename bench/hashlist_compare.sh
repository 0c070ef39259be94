#!/usr/bin/env bash
# hashlist_compare.sh: the hash-list code against standard tools, whole
# processes side by side, in one run:
#   - the MD5 list of a generated tree of FILES files (1-64 KiB) against
#     md5sum over the same files in one process;
#   - the SFV list of that tree against rhash --sfv -r;
#   - parse+sort of a 1,000,000-entry MD5 list file against
#     LC_ALL=C sort -f --parallel=1 on the same lines, and the merge of two
#     such lists (1% of the digests differ) against the parse;
#   - the peak memory of one parsed 1,000,000-entry list (/usr/bin/time -v).
# Every figure is the best of RUNS runs with a warm page cache. Ratios below
# 1.0 mean Morvex is faster.
#
#   bash bench/hashlist_compare.sh [FILES] [ENTRIES]   (defaults 20000 1000000)
#   RUNS=5 for more runs; KEEP=1 keeps the generated files.
set -euo pipefail
cd "$(dirname "$0")/.."
files=${1:-20000}
entries=${2:-1000000}
runs=${RUNS:-3}
build=build/hashlist-bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVEX_BENCH=ON -DMORVEX_TESTS=OFF \
  -DMORVEX_GUI=OFF >/dev/null
cmake --build "$build" -j "${JOBS:-6}" --target hashlist_tool >/dev/null
tool="$PWD/$build/bin/hashlist_tool"
for t in md5sum rhash /usr/bin/time; do
  command -v "$t" >/dev/null || { echo "$t is missing (bash scripts/setup.sh)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/morvex-hl-bench-XXXXXX")
if [ -z "${KEEP:-}" ]; then trap 'rm -rf "$work"' EXIT; fi
tree="$work/tree"

python3 - "$tree" "$files" <<'PY'
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
rnd = random.Random(11)
block = os.urandom(1 << 20)
for i in range(count):
    d = os.path.join(root, "d%03d" % (i // 1000), "e%02d" % (i // 100 % 10))
    os.makedirs(d, exist_ok=True)
    size = rnd.randint(1024, 65536)
    off = rnd.randint(0, len(block) - size)
    with open(os.path.join(d, "File%05d.bin" % i), "wb") as f:
        f.write(block[off:off + size])
PY

# best CMD...: the best wall time of $runs runs, in seconds.
best() {
  local b="" t0 t1 t
  for ((k = 0; k < runs; k++)); do
    t0=$(date +%s.%N)
    "$@" >/dev/null
    t1=$(date +%s.%N)
    t=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }')
    if [ -z "$b" ] || awk -v t="$t" -v b="$b" 'BEGIN { exit !(t < b) }'; then b=$t; fi
  done
  echo "$b"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

(cd "$tree" && find . -type f -printf '%P\0' | sort -z >"$work/names")
md5sum_all() { cd "$tree" && mapfile -d '' names <"$work/names" && md5sum -- "${names[@]}"; }
cat "$tree"/*/*/* >/dev/null  # warm the page cache

ours_md5=$(best "$tool" build md5 "$tree" "$work/ours.md5")
theirs_md5=$(best md5sum_all)
ours_sfv=$(best "$tool" build sfv "$tree" "$work/ours.sfv")
theirs_sfv=$(best rhash --sfv -r "$tree")

"$tool" genlist "$entries" "$work/a.md5"
awk 'NR % 100 == 0 { sub(/^./, "0") } 1' "$work/a.md5" >"$work/b.md5"
ours_parse=$(best "$tool" parse md5 "$work/a.md5")
theirs_sort=$(best env LC_ALL=C sort -f --parallel=1 "$work/a.md5")
parse_ms="" merge_ms=""
for ((k = 0; k < runs; k++)); do
  line=$("$tool" compare md5 "$work/a.md5" "$work/b.md5")
  p=$(echo "$line" | sed -E 's/.* parse ([0-9.]+) ms.*/\1/')
  m=$(echo "$line" | sed -E 's/.* merge ([0-9.]+) ms.*/\1/')
  if [ -z "$parse_ms" ] || awk -v a="$p" -v b="$parse_ms" 'BEGIN { exit !(a < b) }'; then parse_ms=$p; fi
  if [ -z "$merge_ms" ] || awk -v a="$m" -v b="$merge_ms" 'BEGIN { exit !(a < b) }'; then merge_ms=$m; fi
done
peak_kb=$(/usr/bin/time -v "$tool" parse md5 "$work/a.md5" 2>&1 >/dev/null |
  awk -F: '/Maximum resident set size/ { gsub(/ /, "", $2); print $2 }')

echo "hash-list comparison, $files files, $entries list entries, best of $runs runs"
printf 'MD5 list of the tree     %7.3f s  md5sum %7.3f s        ratio %s\n' \
  "$ours_md5" "$theirs_md5" "$(ratio "$ours_md5" "$theirs_md5")"
printf 'SFV list of the tree     %7.3f s  rhash --sfv -r %7.3f s ratio %s\n' \
  "$ours_sfv" "$theirs_sfv" "$(ratio "$ours_sfv" "$theirs_sfv")"
printf 'parse+sort %d entries  %7.3f s  sort -f %7.3f s       ratio %s\n' \
  "$entries" "$ours_parse" "$theirs_sort" "$(ratio "$ours_parse" "$theirs_sort")"
printf 'merge of two lists       %7.1f ms against parse %7.1f ms ratio %s\n' \
  "$merge_ms" "$parse_ms" "$(ratio "$merge_ms" "$parse_ms")"
printf 'peak memory, one parsed list of %d entries: %d MiB (file %d MiB)\n' \
  "$entries" "$((peak_kb / 1024))" "$(($(stat -c %s "$work/a.md5") / 1048576))"
# The lists agree with the tools' own digests (names keep "\" in lists, so
# compare the digests by name rather than with md5sum -c).
md5sum_all | awk '{ print toupper($1) }' | sort >"$work/theirs.digests"
tr -d '\r' <"$work/ours.md5" | awk '{ print $1 }' | sort >"$work/ours.digests"
cmp -s "$work/ours.digests" "$work/theirs.digests" && echo "MD5 digests agree with md5sum"
(cd "$tree" && rhash --skip-ok -c "$work/ours.sfv" >/dev/null) && echo "rhash -c accepts our SFV list"
