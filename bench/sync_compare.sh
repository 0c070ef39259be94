#!/usr/bin/env bash
# sync_compare.sh: morvex sync against rsync, side by side in one run, on a
# generated master of 20,000 files (1-64 KiB) and on the same master after 1%
# of its files changed, 0.5% were removed and 0.5% added; then the peak
# memory of a 100,000-file sync. Uses the release build (built if missing).
# Every figure is taken with a warm page cache, morvex and rsync alike.
#
#   bash bench/sync_compare.sh [FILES] [BIG_FILES]     (defaults 20000 100000)
#   KEEP=1 keeps the generated trees; MORVEX_BIN=path measures another build;
#   REPS=n sets the runs per figure (the median is shown).
set -euo pipefail
cd "$(dirname "$0")/.."
files=${1:-20000}
bigFiles=${2:-100000}
bin="${MORVEX_BIN:-$PWD/build/release/bin/morvex}"
if [ ! -x "$bin" ]; then bash scripts/build.sh release >/dev/null; fi
command -v rsync >/dev/null || { echo "rsync is missing (bash scripts/setup.sh)" >&2; exit 1; }
export MORVEX_FRONT=console

work=$(mktemp -d "${TMPDIR:-/tmp}/morvex-bench-XXXXXX")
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

now() { date +%s%N; }
reps=${REPS:-3}
# timed VAR PREP CMD...: runs PREP (not timed) and then CMD quietly, $reps
# times, and stores the median wall time of CMD in ms in VAR.
timed() {
  local var=$1 prep=$2; shift 2
  local times=() t0
  for ((r = 0; r < reps; r++)); do
    eval "$prep"
    t0=$(now)
    "$@" >/dev/null 2>"$work/last.err" || { cat "$work/last.err" >&2; echo "failed: $*" >&2; exit 1; }
    times+=($((($(now) - t0) / 1000000)))
  done
  printf -v "$var" '%d' "$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((reps + 1) / 2))p")"
}
ratio() { python3 -c "print('%.2f' % ($1 / max($2, 1)))"; }
row() { printf '%-62s %7s ms %7s ms  %5sx  (goal <= %s)\n' "$1" "$2" "$3" "$(ratio "$2" "$3")" "$4"; }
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

M="$work/master"
echo "generating $files files of 1-64 KiB in $M ..."
gen "$M" "$files" 1024 65536 1
du -sh "$M" | cut -f1 | sed 's/^/master size: /'
cat "$M"/*/*/* > /dev/null   # warm the cache for both sides

printf '\n%-62s %10s %10s  %6s   (median of %d runs, warm cache)\n' "case" "morvex" "rsync" "ratio" "$reps"

# 1. CSV kind (no list file) into an empty target.
timed a 'fresh "$work/t1" "$M"' "$bin" sync "$work/t1/App.ini"
timed b 'fresh "$work/r1"' rsync -a "$M/" "$work/r1/"
row "CSV, no list file, empty target vs rsync -a" "$a" "$b" 1.0

# 2. MD5 kind with a fresh master list, empty target. The master's
# descriptor lies outside it, so nothing of it is adopted.
desc "$work/master.ini" "" FileList.md5 "$M"
"$bin" build "$work/master.ini" >/dev/null 2>&1
timed a 'fresh "$work/t2" "$M" FileList.md5' "$bin" sync "$work/t2/App.ini"
timed b 'fresh "$work/r2"' rsync -a "$M/" "$work/r2/"
row "MD5, fresh master list, empty target vs rsync -a" "$a" "$b" 1.0

# 3. MD5 kind without a master list: both sides hash everything. rsync's
# default checksum is xxh128; MD5 against MD5 is the second row.
mv "$M/FileList.md5" "$work/FileList.md5.saved"
timed a 'fresh "$work/t3" "$M" FileList.md5' "$bin" sync "$work/t3/App.ini"
timed b 'fresh "$work/r3"' rsync -a -c "$M/" "$work/r3/"
timed c 'fresh "$work/r3"' rsync -a -c --checksum-choice=md5 "$M/" "$work/r3/"
row "MD5, no master list, empty target vs rsync -a -c" "$a" "$b" 1.0
row "MD5, no master list, empty target vs rsync -a -c (md5)" "$a" "$c" 1.0
mv "$work/FileList.md5.saved" "$M/FileList.md5"

# 4. The master changes; its list is rebuilt (not timed); t2 and r2 follow.
# Each repetition starts from a hard-linked copy of the synced trees (both
# programs replace files by renaming, so the copies stay as they were).
cp -al "$work/t2" "$work/t2.before"; cp -al "$work/r2" "$work/r2.before"
mutate "$M" "$files" 2
"$bin" build "$work/master.ini" >/dev/null 2>&1
timed a 'rm -rf "$work/t2"; cp -al "$work/t2.before" "$work/t2"' "$bin" sync "$work/t2/App.ini"
timed b 'rm -rf "$work/r2"; cp -al "$work/r2.before" "$work/r2"' rsync -a --delete "$M/" "$work/r2/"
row "after 1%/0.5%/0.5% changes, lists fresh vs rsync -a --delete" "$a" "$b" 0.5
diff -rq --exclude=App.ini --exclude=FileList.md5 "$M" "$work/t2" >/dev/null ||
  { echo "target t2 differs from the master" >&2; exit 1; }

# 5. Nothing changed, both list files fresh.
timed a : "$bin" sync "$work/t2/App.ini"
timed b : rsync -a --delete "$M/" "$work/r2/"
row "no change, lists fresh vs rsync size-and-time check" "$a" "$b" 0.2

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
