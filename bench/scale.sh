#!/usr/bin/env bash
# scale.sh: morvex at every scale against its peer and against what the
# machine itself does for the same work (bench/ceiling.cpp: parallel read,
# MD5 on N threads with libcrypto, parallel stat, parallel copy, a loopback
# transfer into a file), printed as a Markdown table with the ratio of every
# row to its peer and to its ceiling and the peak resident memory of both.
#
# Trees of small files (0-4 KiB, 100 to a directory) of each size in SCALES,
# and with --full one of twenty 256 MiB files and one 1 GiB file fetched
# through morvex-server against an rsync daemon. Every side of a row is
# pinned to the same cores, the sides run in turns and each figure is a
# median with its spread (bench/lib.sh); warm page cache. The sides that are
# one process each (the list builds, the parse and sort, their ceilings) are
# timed from the start of that process to its end (bench/stopwatch.cpp). A sync that stores
# a list flushes the target's file system before it does (syncfs): its rows
# are set against peers followed by sync -f, which do the same durable work,
# and shown with --no-flush against the plain peers. Every round of a copy
# or fetch starts with the file system's pending writes written.
#
#   bash bench/scale.sh            1,000 and 100,000 files (a few minutes)
#   bash bench/scale.sh --full     also 1,000,000 files, twenty 256 MiB files
#                                  and the 1 GiB fetch (FULL=1 is the same)
#
#   MORVEX_BENCH_DIR=dir  where the trees are built once and kept for later
#                         runs (default /tmp/morvex-bench; remove it by hand);
#                         the scratch copies go below it and are removed
#   CORES="0-3"           the taskset core lists to run the table on, one
#                         table each ("0-1 all": on 2 cores, then unpinned)
#   SCALES="1000 100000"  the small-file tree sizes (--full adds 1000000)
#   COPY_MAX=100000       the largest of them the sync and no-change rows run
#                         on: each round of those removes a copy of the tree,
#                         which takes minutes at 1,000,000 files on a file
#                         system mounted with discard (the script warns)
#   BIG=0|1               the large-file rows off or on, whatever the mode
#   ROWS="md5 csv copy sort big fetch"
#                         the groups of rows to run (default all): a row
#                         disturbed by load can be run again alone
#   REPS=5                rounds per row; BIG_REPS=3 for the 1,000,000-file
#                         and large-file rows
#   MORVEX_BUILD=dir      measure that build (bin/morvex, bin/morvex-server,
#                         bin/ceiling, bin/hashlist_tool) instead of
#                         building build/bench
source "$(dirname "$0")/lib.sh" "$@"
set -euo pipefail
cd "$(dirname "$0")/.."
full=${FULL:-0}
for a in "$@"; do
  case "$a" in
    --full) full=1 ;;
    *) echo "usage: bash bench/scale.sh [--full]   (settings in the environment, see the script)" >&2
       exit 2 ;;
  esac
done
if [ "$full" = 1 ]; then scales=${SCALES:-1000 100000 1000000}; big=${BIG:-1}
else scales=${SCALES:-1000 100000}; big=${BIG:-0}; fi
copyMax=${COPY_MAX:-100000}
coresets=${CORES:-0-3}
smallReps=${REPS:-5}
bigReps=${BIG_REPS:-3}
bigFiles=20 bigMiB=256 fetchMiB=1024
for t in rsync md5sum cp find sort taskset /usr/bin/time python3; do
  command -v "$t" >/dev/null || { echo "$t is missing (bash scripts/setup.sh)" >&2; exit 1; }
done
if [ -n "${MORVEX_BUILD:-}" ]; then
  build="$(realpath "$MORVEX_BUILD")"
  stopwatch="$build/bin/stopwatch"
  if [ ! -x "$stopwatch" ]; then
    # The timer is not what is measured: this tree's serves any build.
    JOBS=${JOBS:-4} bash scripts/build.sh bench stopwatch >/dev/null
    stopwatch="$PWD/build/bench/bin/stopwatch"
  fi
else
  JOBS=${JOBS:-4} bash scripts/build.sh bench morvex morvex-server ceiling hashlist_tool stopwatch \
    >/dev/null
  build="$PWD/build/bench"
  stopwatch="$build/bin/stopwatch"
fi
bin="$build/bin/morvex" server="$build/bin/morvex-server"
ceiling="$build/bin/ceiling" tool="$build/bin/hashlist_tool"
maker="$PWD/bench/make_tree.py"
export MORVEX_FRONT=console

dir=${MORVEX_BENCH_DIR:-/tmp/morvex-bench}
mkdir -p "$dir"
dir="$(realpath "$dir")"

# Room: every tree not yet built, and the scratch copies of the largest case
# at once (four copies of a tree during its sync row, one a side, for the
# small files and the large alike). A small file takes one 4 KiB block
# and an inode; a directory the same per 100 files.
needKiB=0 needInodes=0 scratchKiB=0 scratchInodes=0
for n in $scales; do
  kib=$((n * 4 + n / 100 * 4 + n / 10)) inodes=$((n + n / 100 + 100))
  [ -e "$dir/small-$n.done" ] || { needKiB=$((needKiB + kib)); needInodes=$((needInodes + inodes)); }
  ((n > copyMax)) && continue
  ((kib * 4 > scratchKiB)) && scratchKiB=$((kib * 4))
  ((inodes * 4 > scratchInodes)) && scratchInodes=$((inodes * 4))
done
if [ "$big" = 1 ]; then
  kib=$((bigFiles * bigMiB * 1024))
  [ -e "$dir/big-${bigFiles}x$bigMiB.done" ] || needKiB=$((needKiB + kib))
  [ -e "$dir/fetch/big/big.bin" ] || needKiB=$((needKiB + fetchMiB * 1024))
  ((kib * 4 > scratchKiB)) && scratchKiB=$((kib * 4))
fi
needKiB=$(((needKiB + scratchKiB) * 11 / 10)) needInodes=$(((needInodes + scratchInodes) * 11 / 10))
freeKiB=$(df -Pk "$dir" | awk 'NR == 2 { print $4 }')
freeInodes=$(df -Pi "$dir" | awk 'NR == 2 { print $4 }')
if ((freeKiB < needKiB)) || { [[ $freeInodes =~ ^[0-9]+$ ]] && ((freeInodes < needInodes)); }; then
  printf 'scale.sh: %s needs %d MiB and %d inodes free, has %d MiB and %s inodes:\n' \
    "$dir" $((needKiB / 1024)) "$needInodes" $((freeKiB / 1024)) "$freeInodes" >&2
  df -h "$dir" >&2
  df -i "$dir" >&2
  echo "set MORVEX_BENCH_DIR to a roomier file system, or run fewer SCALES or without --full" >&2
  exit 1
fi

if awk -v d="$(df -P "$dir" | awk 'NR == 2 { print $6 }')" \
  '$2 == d && $4 ~ /(^|,)discard(,|$)/ { found = 1 } END { exit !found }' /proc/mounts; then
  echo "note: $dir is on a file system mounted with discard, where removing the copies" \
    "between rounds is slow; MORVEX_BENCH_DIR on a tmpfs avoids it for the smaller trees" >&2
fi

work=$(mktemp -d "$dir/run-XXXXXX")
BENCH_TMP=$work
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# tree NAME COUNT MINSIZE MAXSIZE: the kept tree NAME, built once (a stamp
# marks it complete, so that an interrupted build is made again).
tree() {
  if [ ! -e "$dir/$1.done" ]; then
    echo "building $dir/$1: $2 files of $3-$4 bytes ..." >&2
    rm -rf "${dir:?}/$1"
    python3 "$maker" "$dir/$1" "$2" "$3" "$4"
    touch "$dir/$1.done"
  fi
  # Lists a broken run may have left in it would be copied and hashed.
  rm -f "$dir/$1"/FileList.*
}
desc() {  # desc FILE KEY=VALUE...: a descriptor with those settings
  local f=$1
  shift
  { printf '[source]\r\n'; for kv in "$@"; do printf '%s\r\n' "$kv"; done; } >"$f"
}
warm() { find "$1" -type f -print0 | xargs -0 -P 8 -n 1000 cat >/dev/null; }
want() { [[ -z ${ROWS:-} || " $ROWS " == *" $1 "* ]]; }
gone() { rm -rf "$@"; }
# settle: the file system's pending writes (a removed copy, above all) are
# written before a timed round, so that a side that flushes waits for its
# own writes only, and one that does not is not slowed by them either.
settle() { sync -f "$work"; }

# timed NAME: the prefix of a side's command that pins it and records its
# peak resident memory; peak NAME: the largest of its rounds.
timed() { echo "$P /usr/bin/time -f %M -a -o $work/rss.$1"; }
# alone NAME: the same for a side that is one process, which bench/stopwatch
# also times from its start to its end, without the shell and the launcher
# around it (bench/lib.sh takes that figure): a millisecond or more, and most
# of the spread, of the rows that last a few milliseconds.
alone() { echo "$P \"\$stopwatch\" $work/rss.$1 $work/time.$1"; }
peak() {
  if [ -s "$work/rss.$1" ]; then sort -n "$work/rss.$1" | tail -1 | awk '{ printf "%.0f MiB", $1 / 1024 }'
  else echo "-"; fi
}
run() {  # run: measure, having forgotten the peaks of earlier rows
  rm -f "$work"/rss.*
  measure
}
# num N: N with thousands separators, as the labels show it.
num() { echo "$1" | sed -E ':a; s/([0-9])([0-9]{3})($|,)/\1,\2\3/; ta'; }
# line LABEL OURS PEER [CEILING [CEILINGNOTE]]: one Markdown row.
line() {
  local c="-" rc="-"
  if [ -n "${4:-}" ]; then c="$(fmt "$4")${5:+ $5}"; rc="$(ratio_of "$2" "$4")"; fi
  printf '| %s | %s | %s | %s | %s | %s | %s / %s |\n' "$1" "$(fmt "$2")" "$(fmt "$3")" "$c" \
    "$(ratio_of "$2" "$3")" "$rc" "$(peak "$2")" "$(peak "$3")"
}

small_rows() {  # small_rows COUNT
  local files=$1 T="$dir/small-$1"
  tree "small-$files" "$files" 0 4096
  if want md5 || want csv || want copy; then warm "$T"; fi
  if ((files >= 1000000)); then reps=$bigReps; else reps=$smallReps; fi
  desc "$work/m.ini" "dir=$T" list=FileList.md5
  desc "$work/c.ini" "dir=$T" list=FileList.csv

  if want md5; then
    side m "rm -f $T/FileList.md5" "$(alone m) \"\$bin\" build \"\$work/m.ini\""
    side p : "$(alone p) bash -c \"cd $T && find . -type f -print0 | xargs -0 md5sum\""
    side c : "$(alone c) \"\$ceiling\" md5 $cores $T"
    side r : "$(alone r) \"\$ceiling\" read $cores $T"
    run
    line "MD5 list of $(num $files) files vs md5sum" m p c "(MD5 on $cores threads)"
    line "  the same vs reading alone" m p r "(parallel read)"
    rm -f "$T/FileList.md5"
  fi

  if want csv; then
    side m "rm -f $T/FileList.csv" "$(alone m) \"\$bin\" build \"\$work/c.ini\""
    side p : "$(alone p) find $T -type f -printf '%P;%T@;%s\\n'"
    side c : "$(alone c) \"\$ceiling\" stat $cores $T"
    run
    line "CSV list of $(num $files) files vs find -printf" m p c "(parallel statx)"
    rm -f "$T/FileList.csv"
  fi

  if ((files <= copyMax)) && want copy; then copy_rows "$files"; fi
  want sort || return 0

  local L="$dir/list-$files.md5"
  [ -s "$L" ] || "$tool" genlist "$files" "$L"
  cat "$L" >/dev/null
  side m : "$(alone m) \"\$tool\" parse md5 $L"
  side p : "LC_ALL=C $(alone p) sort -f $L"
  side n : "LC_ALL=C $(alone n) sort -t '*' -k2 -f $L"
  run
  line "parse and sort of a $(num $files)-entry list vs LC_ALL=C sort -f" m p
  line "  the same vs sort on the name field" m n
}

copy_rows() {  # copy_rows COUNT: the sync rows of the tree of COUNT files
  local files=$1 T="$dir/small-$1" S="$work/s$1"
  mkdir -p "$S"
  # Into an empty target, no list files: time and size, as rsync -a goes by.
  # Nothing is flushed, by either side: no list vouches for the copies. The
  # removal of the last round's copy is flushed before the next round, so
  # that no side pays for the writing of another's.
  side m "gone $S/m; mkdir $S/m; desc $S/m/App.ini master=$T; settle" \
    "$(timed m) \"\$bin\" sync \"$S/m/App.ini\""
  side p "gone $S/p; settle" "$(timed p) rsync -a $T/ $S/p/"
  side q "gone $S/q; settle" "$(timed q) cp -a $T $S/q"
  side c "gone $S/c; settle" "$P \"\$ceiling\" copy $cores $T $S/c"
  run
  line "local sync of $(num $files) files, empty target, vs rsync -a" m p c "(parallel copy)"
  line "  the same vs cp -a" m q c
  gone "$S/q" "$S/c"
  if ((files <= 100000)); then  # longer than the row itself above that
    diff -rq --exclude=App.ini "$T" "$S/m" >/dev/null || { echo "$S/m differs from $T" >&2; exit 1; }
  fi

  # The same storing a CSV list in the target, which the run flushes the
  # file system for before it stores the list (syncfs), against peers that
  # make their copies as durable with sync -f; and with --no-flush.
  side f "gone $S/f; mkdir $S/f; desc $S/f/App.ini master=$T list=FileList.csv; settle" \
    "$(timed f) \"\$bin\" sync \"$S/f/App.ini\""
  side n "gone $S/n; mkdir $S/n; desc $S/n/App.ini master=$T list=FileList.csv; settle" \
    "$(timed n) \"\$bin\" sync \"$S/n/App.ini\" --no-flush"
  side s "gone $S/s; settle" "$(timed s) rsync -a $T/ $S/s/ && $P sync -f $S/s"
  side t "gone $S/t; settle" "$(timed t) cp -a $T $S/t && $P sync -f $S/t"
  side q "gone $S/q; settle" "$(timed q) cp -a $T $S/q"
  run
  line "local sync of $(num $files) files storing a list, flushed, vs rsync -a + sync -f" f s
  line "  the same vs cp -a + sync -f" f t
  line "  the same with --no-flush vs cp -a" n q
  gone "$S/f" "$S/n" "$S/s" "$S/t" "$S/q"

  # Nothing changed, no list files: both sides look at both trees.
  side m : "$(timed m) \"\$bin\" sync \"$S/m/App.ini\""
  side p : "$(timed p) rsync -a --delete $T/ $S/p/"
  side c : "$P \"\$ceiling\" stat $cores $T && $P \"\$ceiling\" stat $cores $S/p"
  run
  line "no-change run, no list files, both trees scanned, $(num $files) files vs rsync" m p c \
    "(parallel statx of both)"

  # Nothing changed, both lists fresh: the target holds the master's list
  # after one sync with it.
  "$bin" build "$work/m.ini" >/dev/null 2>&1
  desc "$S/m/App.ini" "master=$T" list=FileList.md5
  "$bin" sync "$S/m/App.ini" >/dev/null 2>&1
  side m : "$(timed m) \"\$bin\" sync \"$S/m/App.ini\""
  side p : "$(timed p) rsync -a --delete --exclude=FileList.md5 $T/ $S/p/"
  side c : "$P cat $T/FileList.md5 $S/m/FileList.md5"
  run
  line "no-change run, lists fresh, $(num $files) files vs rsync" m p c "(reading both lists)"
  rm -f "$T/FileList.md5"
  gone "$S"
}

big_rows() {
  local B="$dir/big-${bigFiles}x$bigMiB" S="$work/b"
  tree "big-${bigFiles}x$bigMiB" "$bigFiles" $((bigMiB << 20)) $((bigMiB << 20))
  mkdir -p "$S"
  warm "$B"
  reps=$bigReps
  desc "$work/big.ini" "dir=$B" list=FileList.md5
  side m "rm -f $B/FileList.md5" "$(timed m) \"\$bin\" build \"\$work/big.ini\""
  side p : "$(timed p) bash -c \"cd $B && find . -type f -print0 | xargs -0 md5sum\""
  side c : "$P \"\$ceiling\" md5 $cores $B"
  side r : "$P \"\$ceiling\" read $cores $B"
  run
  line "MD5 list of $bigFiles files of $bigMiB MiB vs md5sum" m p c "(MD5 on $cores threads)"
  line "  the same vs reading alone" m p r "(parallel read)"
  rm -f "$B/FileList.md5"
  side m "gone $S/m; mkdir $S/m; desc $S/m/App.ini master=$B; settle" \
    "$(timed m) \"\$bin\" sync \"$S/m/App.ini\""
  side p "gone $S/p; settle" "$(timed p) rsync -a $B/ $S/p/"
  side q "gone $S/q; settle" "$(timed q) cp -a $B $S/q"
  side c "gone $S/c; settle" "$P \"\$ceiling\" copy $cores $B $S/c"
  run
  line "local sync of $bigFiles files of $bigMiB MiB, empty target, vs rsync -a" m p c "(parallel copy)"
  line "  the same vs cp -a" m q c
  cmp -s "$B/d000/s00/f0000000.dat" "$S/m/d000/s00/f0000000.dat" ||
    { echo "$S/m differs from $B" >&2; exit 1; }
  gone "$S"
}

# The fetch of one large file through morvex-server into an empty target,
# against an rsync daemon and against the raw loopback transfer of the same
# file received into a file; both servers pinned with their clients.
fetch_rows() {
  local F="$dir/fetch" S="$work/f"
  if [ ! -s "$F/big/big.bin" ]; then
    mkdir -p "$F/big"
    head -c "$((fetchMiB << 20))" /dev/urandom >"$F/big/big.tmp"
    mv "$F/big/big.tmp" "$F/big/big.bin"
  fi
  mkdir -p "$S"
  warm "$F"
  reps=$bigReps
  rm -f "$work/server.port"
  $P "$server" --root "$F" --port 0 --port-file "$work/server.port" 2>"$work/server.log" &
  pids+=($!)
  # rsync's daemon cannot report the port it was given: take one that was
  # free a moment ago, and another if it was taken meanwhile.
  local rport="" tries
  for tries in 1 2 3 4 5; do
    rport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    printf 'use chroot = no\npid file = %s\n[big]\n  path = %s/big\n  read only = yes\n' \
      "$work/rsyncd.pid.$tries" "$F" >"$work/rsyncd.conf"
    $P rsync --daemon --no-detach --address=127.0.0.1 --port="$rport" --config="$work/rsyncd.conf" \
      2>>"$work/rsyncd.log" &
    pids+=($!)
    for _ in $(seq 100); do
      rsync "rsync://127.0.0.1:$rport/" >/dev/null 2>&1 && break 2
      kill -0 "${pids[-1]}" 2>/dev/null || break
      sleep 0.05
    done
  done
  for _ in $(seq 100); do [ -s "$work/server.port" ] && break; sleep 0.05; done
  local sport
  sport=$(cat "$work/server.port")
  # The fetch stores a CSV list, so it flushes the file system before it
  # stores it; the peer that does as much runs sync -f after the daemon's
  # client. Every round starts with the last one's removal written.
  side m "gone $S/m; mkdir $S/m; desc $S/m/App.ini master=big list=files.csv; settle" \
    "(cd $S && $(timed m) \"\$bin\" sync m/App.ini -server 127.0.0.1:$sport)"
  side n "gone $S/n; mkdir $S/n; desc $S/n/App.ini master=big list=files.csv; settle" \
    "(cd $S && $(timed n) \"\$bin\" sync n/App.ini -server 127.0.0.1:$sport --no-flush)"
  side p "gone $S/p; settle" "$(timed p) rsync -a rsync://127.0.0.1:$rport/big/ $S/p/"
  side s "gone $S/s; settle" \
    "$(timed s) rsync -a rsync://127.0.0.1:$rport/big/ $S/s/ && $P sync -f $S/s"
  side c "gone $S/c; mkdir $S/c; settle" "$P \"\$ceiling\" loopback $F/big/big.bin $S/c/big.bin"
  side f "gone $S/f; mkdir $S/f; settle" "$P \"\$ceiling\" loopback $F/big/big.bin $S/f/big.bin flush"
  side d : "$P \"\$ceiling\" loopback $F/big/big.bin -"
  run
  cmp -s "$F/big/big.bin" "$S/m/big.bin" || { echo "the fetched file differs" >&2; exit 1; }
  line "one $(num $fetchMiB) MiB file through the server into an empty target, flushed, vs rsync daemon + sync -f" m s f \
    "(loopback TCP into a file, flushed)"
  line "  the same vs loopback TCP into a file, not flushed" m s c "(loopback TCP into a file)"
  line "  the same vs rsync daemon" m p c "(loopback TCP into a file)"
  line "  the same vs loopback TCP into nothing" m p d
  line "  the same with --no-flush vs rsync daemon" n p c "(loopback TCP into a file)"
  gone "$S"
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pids=()
}

if [ -n "${MORVEX_BUILD:-}" ]; then what="the build in $build"
else what="morvex $(git rev-parse --short HEAD 2>/dev/null || echo)"; fi
for set in $coresets; do
  if [ "$set" = all ]; then P=""; else P="taskset -c $set"; fi
  cores=$(bench_cores $P)
  echo
  echo "$what, $(bench_machine $P)"
  echo "median of $smallReps rounds ($bigReps for the 1,000,000-file and large-file rows), fastest-slowest"
  echo
  echo "| case | ours | peer | ceiling | ours / peer | ours / ceiling | peak RSS ours / peer |"
  echo "|---|---|---|---|---|---|---|"
  for files in $scales; do small_rows "$files"; done
  if [ "$big" = 1 ]; then
    if want big; then big_rows; fi
    if want fetch; then fetch_rows; fi
  fi
  echo
  echo "$(bench_machine $P)"
done
