#!/usr/bin/env bash
# scale.sh: morvex at every scale against its peer and against what the
# machine itself does for the same work (the ceiling programs of
# bench/ceiling.cpp: parallel read, MD5 on N threads with libcrypto, parallel
# stat, parallel copy), on trees of small files (0-4 KiB) of each size in
# SCALES and on a tree of BIG_FILES files of BIG_MIB MiB. Prints one table per
# core set with the ratio of every row to its ceiling and to its peer. Warm
# page cache; the sides run in turns and each figure is a median with its
# spread (bench/lib.sh). The fetch of one large file through the server is
# bench/server_compare.sh.
#
#   bash bench/scale.sh
#   SCALES="1000 100000 1000000" CORESETS="0-1 all" BIG_FILES=20 BIG_MIB=256
#   REPS=n; KEEP=1 keeps the trees; MORVEX_BUILD=dir measures another build.
source "$(dirname "$0")/lib.sh" "$@"
set -euo pipefail
cd "$(dirname "$0")/.."
scales=${SCALES:-1000 100000 1000000}
coresets=${CORESETS:-0-1 all}
bigFiles=${BIG_FILES:-20}
bigMiB=${BIG_MIB:-256}
build="$(realpath "${MORVEX_BUILD:-build/release}")"
if [ ! -x "$build/bin/morvex" ] || [ ! -x "$build/bin/ceiling" ] || [ ! -x "$build/bin/hashlist_tool" ]; then
  JOBS=${JOBS:-4} bash scripts/build.sh bench >/dev/null
  build="$PWD/build/bench"
fi
bin="$build/bin/morvex" ceiling="$build/bin/ceiling" tool="$build/bin/hashlist_tool"
for t in rsync md5sum; do command -v "$t" >/dev/null || { echo "$t is missing (bash scripts/setup.sh)" >&2; exit 1; }; done
export MORVEX_FRONT=console
work=$(mktemp -d "${TMPDIR:-/tmp}/morvex-scale-XXXXXX")
BENCH_TMP=$work
if [ -z "${KEEP:-}" ]; then trap 'rm -rf "$work"' EXIT; fi

# gen DIR COUNT MINSIZE MAXSIZE: COUNT files in 100-file directories.
gen() {
  python3 - "$@" <<'PY'
import os, random, sys
root, count, lo, hi = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rnd = random.Random(9)
block = os.urandom(max(hi, 1 << 20) * 2)
for i in range(count):
    d = os.path.join(root, "d%03d" % (i // 10000), "s%03d" % (i // 100 % 100))
    os.makedirs(d, exist_ok=True)
    size = rnd.randint(lo, hi)
    off = rnd.randint(0, len(block) - size)
    with open(os.path.join(d, "f%07d.dat" % i), "wb") as f:
        f.write(block[off:off + size])
PY
}
desc() {  # desc FILE KEY=VALUE...: a descriptor with those settings
  local f=$1
  shift
  { printf '[source]\r\n'; for kv in "$@"; do printf '%s\r\n' "$kv"; done; } >"$f"
}
warm() { find "$1" -type f -print0 | xargs -0 cat >/dev/null; }
line() {  # line LABEL OURS PEER [CEILING]
  local c="-" rc="-"
  if [ -n "${4:-}" ]; then c=$(fmt "$4"); rc="$(ratio_of "$2" "$4")x"; fi
  printf '%-44s %-26s %-26s %-26s %8s %8s\n' "$1" "$(fmt "$2")" "$(fmt "$3")" "$c" "$rc" "$(ratio_of "$2" "$3")x"
}

for set in $coresets; do
  if [ "$set" = all ]; then pin=(env); else pin=(taskset -c "$set"); fi
  n=$(bench_cores "${pin[@]}")
  echo
  bench_machine "${pin[@]}"
  printf '%-44s %-26s %-26s %-26s %8s %8s\n' case ours peer ceiling "/ceiling" "/peer"
  for files in $scales; do
    T="$work/t$files"
    if [ ! -d "$T" ]; then gen "$T" "$files" 0 4096; fi
    warm "$T"
    desc "$work/m$files.ini" "dir=$T" list=FileList.md5
    desc "$work/c$files.ini" "dir=$T" list=FileList.csv
    P="${pin[*]}"
    side m "rm -f $T/FileList.md5" "$P \"\$bin\" build \"\$work/m$files.ini\""
    side p : "cd $T && $P find . -type f -name '*.dat' -print0 | $P xargs -0 md5sum"
    side c : "$P \"\$ceiling\" md5 $n $T"
    side r : "$P \"\$ceiling\" read $n $T"
    measure
    line "MD5 list of $files files vs md5sum" m p c
    line "  (reading alone)" m p r
    side m "rm -f $T/FileList.csv" "$P \"\$bin\" build \"\$work/c$files.ini\""
    side p : "$P find $T -type f -printf '%P;%T@;%s\\n'"
    side c : "$P \"\$ceiling\" stat $n $T"
    measure
    line "CSV list of $files files vs find -printf" m p c
    rm -f "$T/FileList.csv"
    side m "rm -rf \$work/s1; mkdir \$work/s1; desc \$work/s1/App.ini master=$T" \
      "$P \"\$bin\" sync \"\$work/s1/App.ini\""
    side p "rm -rf \$work/s2" "$P rsync -a $T/ \$work/s2/"
    side q "rm -rf \$work/s3" "$P cp -a $T \$work/s3"
    side c "rm -rf \$work/s4" "$P \"\$ceiling\" copy $n $T \$work/s4"
    measure
    line "local sync of $files files, empty target, vs rsync -a" m p c
    line "  vs cp -a" m q c
    rm -rf "$work/s2" "$work/s3" "$work/s4"
    # The no-change run with both lists fresh: the target holds the master's
    # list after the sync above.
    "$bin" build "$work/m$files.ini" >/dev/null 2>&1
    desc "$work/s1/App.ini" "master=$T" list=FileList.md5
    "$bin" sync "$work/s1/App.ini" >/dev/null 2>&1
    side m : "$P \"\$bin\" sync \"\$work/s1/App.ini\""
    side p : "$P rsync -a --delete --exclude=FileList.md5 --exclude=App.ini $T/ \$work/s1/"
    side c : "cat $T/FileList.md5 \$work/s1/FileList.md5"
    measure
    line "no-change run, lists fresh, $files files vs rsync" m p c
    rm -rf "$work/s1"
    "$tool" genlist "$files" "$work/l$files.md5"
    side m : "$P \"\$tool\" parse md5 \$work/l$files.md5"
    side p : "LC_ALL=C $P sort -f \$work/l$files.md5"
    measure
    line "parse and sort of a $files-entry list vs sort -f" m p
  done
  B="$work/big"
  if [ ! -d "$B" ]; then gen "$B" "$bigFiles" $((bigMiB << 20)) $((bigMiB << 20)); fi
  warm "$B"
  desc "$work/big.ini" "dir=$B" list=FileList.md5
  P="${pin[*]}"
  side m "rm -f $B/FileList.md5" "$P \"\$bin\" build \"\$work/big.ini\""
  side p : "cd $B && $P find . -type f -name '*.dat' -print0 | $P xargs -0 md5sum"
  side c : "$P \"\$ceiling\" md5 $n $B"
  measure
  line "MD5 list of $bigFiles files of $bigMiB MiB vs md5sum" m p c
  side m "rm -rf \$work/b1; mkdir \$work/b1; desc \$work/b1/App.ini master=$B" \
    "$P \"\$bin\" sync \"\$work/b1/App.ini\""
  side p "rm -rf \$work/b2" "$P cp -a $B \$work/b2"
  side c "rm -rf \$work/b3" "$P \"\$ceiling\" copy $n $B \$work/b3"
  measure
  line "local sync of $bigFiles files of $bigMiB MiB vs cp -a" m p c
  rm -rf "$work/b1" "$work/b2" "$work/b3"
  bench_machine "${pin[@]}"
done
