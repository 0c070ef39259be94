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
# The parse+sort is also held against sorting on the name field alone
# (sort -t '*' -k2 -f), which is the order the list is kept in. Warm page
# cache; the sides run in turns and each figure is a median with its spread
# (bench/lib.sh). Ratios below 1.0 mean Morvex is faster.
#
#   bash bench/hashlist_compare.sh [FILES] [ENTRIES]   (defaults 20000 1000000)
#   REPS=n rounds; CPUS=0-3 pins to cores; KEEP=1 keeps the generated files.
source "$(dirname "$0")/lib.sh" "$@"
set -euo pipefail
cd "$(dirname "$0")/.."
files=${1:-20000}
entries=${2:-1000000}
tool="${HASHLIST_TOOL:-$PWD/build/release/bin/hashlist_tool}"
if [ ! -x "$tool" ]; then
  JOBS=${JOBS:-4} bash scripts/build.sh bench >/dev/null
  tool="$PWD/build/bench/bin/hashlist_tool"
fi
for t in md5sum rhash /usr/bin/time; do
  command -v "$t" >/dev/null || { echo "$t is missing (bash scripts/setup.sh)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/morvex-hl-bench-XXXXXX")
BENCH_TMP=$work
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

(cd "$tree" && find . -type f -printf '%P\0' | sort -z >"$work/names")
md5sum_all() { cd "$tree" && mapfile -d '' names <"$work/names" && md5sum -- "${names[@]}"; }
cat "$tree"/*/*/* >/dev/null  # warm the page cache

echo
bench_machine
row_header morvex other
side m : '"$tool" build md5 "$tree" "$work/ours.md5"'
side t : 'md5sum_all'
measure
row "MD5 list of $files files vs md5sum" m t 1.0
side m : '"$tool" build sfv "$tree" "$work/ours.sfv"'
side t : 'rhash --sfv -r "$tree"'
measure
row "SFV list of $files files vs rhash --sfv -r" m t 1.0

"$tool" genlist "$entries" "$work/a.md5"
awk 'NR % 100 == 0 { sub(/^./, "0") } 1' "$work/a.md5" >"$work/b.md5"
side m : '"$tool" parse md5 "$work/a.md5"'
side t : 'LC_ALL=C sort -f --parallel=1 "$work/a.md5"'
side n : "LC_ALL=C sort -t '*' -k2 -f --parallel=1 \"\$work/a.md5\""
measure
row "parse+sort of $entries entries vs LC_ALL=C sort -f" m t 0.5
row "parse+sort of $entries entries vs sort on the name field" m n 0.5
# The phases inside one process: the parse (with its sort) and the merge.
for ((k = 0; k < reps; k++)); do "$tool" compare md5 "$work/a.md5" "$work/b.md5"; done >"$work/phases"
phase() {
  sed -E "s/.* $1 ([0-9.]+) ms.*/\1/" "$work/phases" | sort -n |
    awk '{ v[NR] = $1 } END { printf "%.1f ms (%.1f-%.1f)", v[int((NR + 1) / 2)], v[1], v[NR] }'
}
echo "in one process: parse+sort $(phase parse), merge of two lists $(phase merge)"
peak_kb=$(/usr/bin/time -v "$tool" parse md5 "$work/a.md5" 2>&1 >/dev/null |
  awk -F: '/Maximum resident set size/ { gsub(/ /, "", $2); print $2 }')
printf 'peak memory, one parsed list of %d entries: %d MiB (file %d MiB)\n' \
  "$entries" "$((peak_kb / 1024))" "$(($(stat -c %s "$work/a.md5") / 1048576))"
bench_machine
# The lists agree with the tools' own digests (names keep "\" in lists, so
# compare the digests by name rather than with md5sum -c).
md5sum_all | awk '{ print toupper($1) }' | sort >"$work/theirs.digests"
tr -d '\r' <"$work/ours.md5" | awk '{ print $1 }' | sort >"$work/ours.digests"
cmp -s "$work/ours.digests" "$work/theirs.digests" && echo "MD5 digests agree with md5sum"
(cd "$tree" && rhash --skip-ok -c "$work/ours.sfv" >/dev/null) && echo "rhash -c accepts our SFV list"
