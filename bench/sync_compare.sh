#!/usr/bin/env bash
# sync_compare.sh: morvex sync against rsync, side by side in one run, on a
# generated master of 20,000 files (1-64 KiB) and on the same master after 1%
# of its files changed, 0.5% were removed and 0.5% added; then the peak
# memory of a 100,000-file sync, and the no-change run of a 1,000,000-entry
# list pair with its memory per entry. Uses the release build (built if
# missing). Every figure is taken with a warm page cache, morvex and rsync
# alike; the sides run in turns and each figure is a median with its spread
# (bench/lib.sh).
#
# The "lists fresh" rows give morvex what its list files give it (the
# master's list is built beforehand and the target is not looked at), while
# rsync looks at both trees; the "no list files" rows are the same work on
# both sides: both trees scanned.
#
#   bash bench/sync_compare.sh [FILES] [BIG_FILES] [LIST_ENTRIES]
#                              (defaults 20000 100000 1000000)
#   KEEP=1 keeps the generated trees; MORVEX_BIN=path measures another build;
#   BASE_BIN=path also runs rows 1 and 2 against that build, in turns: with
#   a build from before copies were checked it shows what the check costs;
#   REPS=n rounds per figure; CPUS=0-3 pins everything to those cores.
source "$(dirname "$0")/lib.sh" "$@"
set -euo pipefail
cd "$(dirname "$0")/.."
files=${1:-20000}
bigFiles=${2:-100000}
listEntries=${3:-1000000}
bin="${MORVEX_BIN:-$PWD/build/release/bin/morvex}"
tool="${HASHLIST_TOOL:-$(dirname "$bin")/hashlist_tool}"
if [ ! -x "$bin" ] || [ ! -x "$tool" ]; then
  JOBS=${JOBS:-4} bash scripts/build.sh bench >/dev/null
  bin="$PWD/build/bench/bin/morvex" tool="$PWD/build/bench/bin/hashlist_tool"
fi
command -v rsync >/dev/null || { echo "rsync is missing (bash scripts/setup.sh)" >&2; exit 1; }
export MORVEX_FRONT=console

work=$(mktemp -d "${TMPDIR:-/tmp}/morvex-bench-XXXXXX")
BENCH_TMP=$work
if [ -z "${KEEP:-}" ]; then trap 'rm -rf "$work"' EXIT; fi
# gen DIR COUNT MINSIZE MAXSIZE SEED: COUNT files of random sizes in 100-file
# directories two levels deep.
gen() {
  python3 - "$@" <<'PY'
import os, random, sys
root, count, lo, hi, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
rnd = random.Random(seed)
block = os.urandom(1 << 20)
for i in range(count):
    d = os.path.join(root, "d%02d" % (i // 2000), "s%02d" % (i // 100 % 20))
    os.makedirs(d, exist_ok=True)
    size = rnd.randint(lo, hi)
    off = rnd.randint(0, len(block) - size)
    with open(os.path.join(d, "f%06d.dat" % i), "wb") as f:
        f.write(block[off:off + size])
PY
}

# mutate DIR COUNT SEED: 1% changed, 0.5% removed, 0.5% added.
mutate() {
  python3 - "$@" <<'PY'
import os, random, sys
root, count, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rnd = random.Random(seed)
names = sorted(os.path.join(d, f) for d, _, fs in os.walk(root) for f in fs if f.endswith(".dat"))
picked = rnd.sample(names, count // 100 + count // 200)
for p in picked[:count // 100]:
    with open(p, "r+b") as f:
        f.seek(0); f.write(os.urandom(64))
for p in picked[count // 100:]:
    os.remove(p)
for i in range(count // 200):
    d = os.path.join(root, "new", "n%02d" % (i // 100))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "a%05d.dat" % i), "wb") as f:
        f.write(os.urandom(rnd.randint(1024, 65536)))
PY
}

desc() {  # desc FILE MASTER [LIST [DIR]]
  mkdir -p "$(dirname "$1")"
  { printf '[source]\r\n'; [ -n "$2" ] && printf 'master=%s\r\n' "$2"
    [ -n "${3:-}" ] && printf 'list=%s\r\n' "$3"; [ -n "${4:-}" ] && printf 'dir=%s\r\n' "$4"; true; } > "$1"
}
# fresh DIR [MASTER LIST]: an empty target directory, with a descriptor when
# a master is given.
fresh() {
  rm -rf "$1"; mkdir -p "$1"
  if [ -n "${2:-}" ]; then desc "$1/App.ini" "$2" "${3:-}"; fi
}
# relink COPY SAVED: COPY made anew as a hard-linked copy of SAVED (both
# programs replace files by renaming, so SAVED stays as it was).
relink() { rm -rf "$1"; cp -al "$2" "$1"; }

M="$work/master"
echo "generating $files files of 1-64 KiB in $M ..."
gen "$M" "$files" 1024 65536 1
du -sh "$M" | cut -f1 | sed 's/^/master size: /'
cat "$M"/*/*/* > /dev/null   # warm the cache for both sides

echo
bench_machine
row_header morvex rsync

# 1. CSV kind (no list file) into an empty target.
side m 'fresh "$work/t1" "$M"' '"$bin" sync "$work/t1/App.ini"'
side r 'fresh "$work/r1"' 'rsync -a "$M/" "$work/r1/"'
measure
row "CSV, no list file, empty target vs rsync -a" m r 1.0

# 2. MD5 kind with a fresh master list, empty target. The master's
# descriptor lies outside it, so nothing of it is adopted.
desc "$work/master.ini" "" FileList.md5 "$M"
"$bin" build "$work/master.ini" >/dev/null 2>&1
# The sync stores the list, so it flushes the target's file system first
# (syncfs); the peer that makes its copies as durable runs sync -f after.
side m 'fresh "$work/t2" "$M" FileList.md5; sync -f "$work"' '"$bin" sync "$work/t2/App.ini"'
side r 'fresh "$work/r2"; sync -f "$work"' 'rsync -a "$M/" "$work/r2/"'
side s 'fresh "$work/s2"; sync -f "$work"' 'rsync -a "$M/" "$work/s2/" && sync -f "$work/s2"'
measure
row "MD5, fresh master list, empty target vs rsync -a" m r 1.0
row "MD5, fresh master list, empty target vs rsync -a + sync -f" m s 1.0
rm -rf "$work/s2"

# Every copy is checked before it takes the target's place: its size (CSV),
# and the MD5 computed from the bytes while they are copied (MD5), which
# makes the copy read through the process instead of copy_file_range.
if [ -n "${BASE_BIN:-}" ]; then
  row_header morvex "BASE_BIN"
  side m 'fresh "$work/t1" "$M"' '"$bin" sync "$work/t1/App.ini"'
  side b 'fresh "$work/t1" "$M"' '"$BASE_BIN" sync "$work/t1/App.ini"'
  measure
  row "CSV, empty target: copies checked by size vs BASE_BIN" m b
  side m 'fresh "$work/t2" "$M" FileList.md5' '"$bin" sync "$work/t2/App.ini"'
  side b 'fresh "$work/t2" "$M" FileList.md5' '"$BASE_BIN" sync "$work/t2/App.ini"'
  measure
  row "MD5, empty target: MD5 while copying vs BASE_BIN" m b
  row_header morvex rsync
fi

# 3. MD5 kind without a master list: both sides hash everything. rsync's
# default checksum is xxh128; MD5 against MD5 is the second column.
mv "$M/FileList.md5" "$work/FileList.md5.saved"
side m 'fresh "$work/t3" "$M" FileList.md5' '"$bin" sync "$work/t3/App.ini"'
side r 'fresh "$work/r3"' 'rsync -a -c "$M/" "$work/r3/"'
side r5 'fresh "$work/r3"' 'rsync -a -c --checksum-choice=md5 "$M/" "$work/r3/"'
measure
row "MD5, no master list, empty target vs rsync -a -c" m r 1.0
row "MD5, no master list, empty target vs rsync -a -c (md5)" m r5 1.0
mv "$work/FileList.md5.saved" "$M/FileList.md5"

# 4. The master changes; its list is rebuilt (not timed); t2, t5 and r2
# follow, each round from a hard-linked copy of the synced trees. t5 is a
# CSV target without list files: morvex scans both trees, as rsync does.
fresh "$work/t5" "$M"
"$bin" sync "$work/t5/App.ini" >/dev/null 2>&1
cp -al "$work/t2" "$work/t2.before"; cp -al "$work/r2" "$work/r2.before"
cp -al "$work/t5" "$work/t5.before"
mutate "$M" "$files" 2
"$bin" build "$work/master.ini" >/dev/null 2>&1
side m 'relink "$work/t2" "$work/t2.before"' '"$bin" sync "$work/t2/App.ini"'
side c 'relink "$work/t5" "$work/t5.before"' '"$bin" sync "$work/t5/App.ini"'
side r 'relink "$work/r2" "$work/r2.before"' 'rsync -a --delete "$M/" "$work/r2/"'
measure
row "after 1%/0.5%/0.5% changes, lists fresh vs rsync -a --delete" m r 0.5
row "after changes, no list files, both trees scanned vs rsync" c r 1.0
diff -rq --exclude=App.ini --exclude=FileList.md5 "$M" "$work/t2" >/dev/null ||
  { echo "target t2 differs from the master" >&2; exit 1; }
diff -rq --exclude=App.ini --exclude=FileList.md5 "$M" "$work/t5" >/dev/null ||
  { echo "target t5 differs from the master" >&2; exit 1; }

# 5. Nothing changed.
side m : '"$bin" sync "$work/t2/App.ini"'
side c : '"$bin" sync "$work/t5/App.ini"'
side r : 'rsync -a --delete "$M/" "$work/r2/"'
measure
row "no change, lists fresh vs rsync size-and-time check" m r 0.2
row "no change, no list files, both trees scanned vs rsync" c r 1.0
bench_machine

# 6. Peak memory of a sync of $bigFiles files (MD5 kind, fresh master list).
B="$work/big"
echo
echo "generating $bigFiles files of 1-4 KiB ..."
gen "$B" "$bigFiles" 1024 4096 3
desc "$work/big.ini" "" FileList.md5 "$B"
"$bin" build "$work/big.ini" >/dev/null 2>&1
mkdir -p "$work/tb"; desc "$work/tb/App.ini" "$B" FileList.md5
/usr/bin/time -v "$bin" sync "$work/tb/App.ini" >/dev/null 2>"$work/time.txt" ||
  { cat "$work/time.txt" >&2; exit 1; }
kb=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")
printf 'peak memory of a %d-file sync: %d MiB (goal < 150 MiB)\n' "$bigFiles" $((kb / 1024))
rm -rf "$B" "$work/tb"

# 7. The no-change run of a $listEntries-entry list pair: the master and the
# target hold the same fresh list file, in list order as a built list of a
# tree like those above comes (no files are needed for it: with fresh lists
# and no change, nothing else is read).
L="$work/lists"
mkdir -p "$L/master" "$L/target"
"$tool" genlist "$listEntries" "$work/random.md5"
"$tool" sorted md5 "$work/random.md5" "$L/master/FileList.md5"
rm "$work/random.md5"
cp "$L/master/FileList.md5" "$L/target/FileList.md5"
desc "$L/target/App.ini" "$L/master" FileList.md5
mkdir -p "$L/empty/master" "$L/empty/target"
: >"$L/empty/master/FileList.md5"; : >"$L/empty/target/FileList.md5"
desc "$L/empty/target/App.ini" "$L/empty/master" FileList.md5
side m : '"$bin" sync "$L/target/App.ini"'
measure
# peak DESC: the peak resident memory of a sync of DESC, in KiB.
peak() {
  /usr/bin/time -v "$bin" sync "$1" >/dev/null 2>"$work/time.txt" ||
    { cat "$work/time.txt" >&2; exit 1; }
  sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt"
}
kb=$(peak "$L/target/App.ini")
base=$(peak "$L/empty/target/App.ini")
printf 'no change, lists fresh, %d entries: %s (goal < 0.3 s)\n' "$listEntries" "$(fmt m)"
printf '  peak memory %d MiB; above an empty sync (%d MiB) %d bytes per entry (goal < 120)\n' \
  $((kb / 1024)) $((base / 1024)) $(((kb - base) * 1024 / listEntries))
bench_machine
