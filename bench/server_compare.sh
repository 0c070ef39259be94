#!/usr/bin/env bash
# server_compare.sh: a sync through morvex-server against rsync from an rsync
# daemon, side by side in one run, both on 127.0.0.1: a 20,000-file master
# (1-64 KiB files) into an empty target; then one 1 GiB file against the raw
# loopback transfer of the same file (sent with sendfile and received into a
# file, the work a fetch does; receiving into nothing is shown beside it);
# then 50 clients at once from a 2,000-file master with the server's peak
# memory. Uses the release build (build/release, built if missing). Warm page
# cache for every run; every round goes into a fresh empty target; the sides
# run in turns and each figure is a median with its spread (bench/lib.sh).
#
#   bash bench/server_compare.sh [FILES] [BIG_MIB]      (defaults 20000 1024)
#   KEEP=1 keeps the generated trees; REPS=n rounds; CPUS=0-3 pins to cores.
source "$(dirname "$0")/lib.sh" "$@"
set -euo pipefail
cd "$(dirname "$0")/.."
files=${1:-20000}
bigMiB=${2:-1024}
build="$(realpath "${MORVEX_BUILD:-build/release}")"
if [ ! -x "$build/bin/morvex" ] || [ ! -x "$build/bin/morvex-server" ] || [ ! -x "$build/bin/ceiling" ]; then
  JOBS=${JOBS:-4} bash scripts/build.sh bench >/dev/null
  build="$PWD/build/bench"
fi
morvex="$build/bin/morvex"
server="$build/bin/morvex-server"
ceiling="$build/bin/ceiling"
command -v rsync >/dev/null || { echo "rsync is missing (bash scripts/setup.sh)" >&2; exit 1; }
export MORVEX_FRONT=console

work=$(mktemp -d "${TMPDIR:-/tmp}/morvex-server-bench-XXXXXX")
BENCH_TMP=$work
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -z "${KEEP:-}" ]; then rm -rf "$work"; fi
}
trap cleanup EXIT

freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
now() { date +%s.%N; }
secs() { python3 -c "import sys; print('%.3f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$1" "$2"; }
warm() { find "$1" -type f -exec cat {} + >/dev/null; }

# The master tree: files in 100-file directories two levels deep.
mkdir -p "$work/root/many" "$work/root/big"
python3 - "$work/root/many" "$files" <<'PY'
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
rnd = random.Random(7)
block = os.urandom(1 << 20)
for i in range(count):
    d = os.path.join(root, "d%02d" % (i // 2000), "s%02d" % (i // 100 % 20))
    os.makedirs(d, exist_ok=True)
    size = rnd.randint(1024, 65536)
    off = rnd.randint(0, len(block) - size)
    with open(os.path.join(d, "f%06d.dat" % i), "wb") as f:
        f.write(block[off:off + size])
PY
head -c "$((bigMiB << 20))" /dev/urandom >"$work/root/big/big.bin"

# morvex-server and an rsync daemon serving the same trees, read-only.
"$server" --root "$work/root" --port 0 --port-file "$work/server.port" 2>"$work/server.log" &
pids+=($!)
rport=$(freeport)
cat >"$work/rsyncd.conf" <<CONF
use chroot = no
pid file = $work/rsyncd.pid
log file = $work/rsyncd.log
[many]
  path = $work/root/many
  read only = yes
[big]
  path = $work/root/big
  read only = yes
CONF
rsync --daemon --no-detach --address=127.0.0.1 --port="$rport" --config="$work/rsyncd.conf" &
pids+=($!)
for _ in $(seq 200); do
  [ -s "$work/server.port" ] && rsync "rsync://127.0.0.1:$rport/" >/dev/null 2>&1 && break
  sleep 0.05
done
sport=$(cat "$work/server.port")

# target DIR MASTER: an empty target whose descriptor names the master; a
# CSV list (time and size), the same evidence rsync -a goes by.
target() {
  mkdir -p "$work/$1"
  printf '[source]\r\nmaster=%s\r\nlist=files.csv\r\n' "$2" >"$work/$1/App.ini"
}

morvexSync() { target "$T" "$1"; (cd "$work" && "$morvex" sync "$T/App.ini" -server "127.0.0.1:$sport" >/dev/null 2>&1); }
rsyncSync() { mkdir -p "$work/$T"; rsync -a "rsync://127.0.0.1:$rport/$1/" "$work/$T/"; }

echo
bench_machine
row_header morvex other

warm "$work/root/many"
# morvex stores the list, so it flushes the target's file system before it
# (syncfs); the peer that does as much runs sync -f after the daemon's
# client. Every round starts with the last round's removal written.
side m 'rm -rf "$work/m1"; sync -f "$work"' 'T=m1 morvexSync many'
side r 'rm -rf "$work/r1"; sync -f "$work"' 'T=r1 rsyncSync many'
side s 'rm -rf "$work/s1"; sync -f "$work"' 'T=s1 rsyncSync many && sync -f "$work/s1"'
measure
diff -r -q --exclude=App.ini --exclude=files.csv "$work/root/many" "$work/m1" >/dev/null ||
  { echo "morvex target differs from the master" >&2; exit 1; }
row "$files files, empty target, vs rsync daemon" m r 1.0
row "$files files, empty target, vs rsync daemon + sync -f" m s 1.0
rm -rf "$work/s1"

warm "$work/root/big"
side m 'rm -rf "$work/b1"; sync -f "$work"' 'T=b1 morvexSync big'
side f 'rm -rf "$work/f1"; mkdir -p "$work/f1"; sync -f "$work"' '"$ceiling" loopback "$work/root/big/big.bin" "$work/f1/big.bin"'
side r 'rm -rf "$work/r2"; sync -f "$work"' 'T=r2 rsyncSync big'
side s 'rm -rf "$work/s2"; sync -f "$work"' 'T=s2 rsyncSync big && sync -f "$work/s2"'
side d : '"$ceiling" loopback "$work/root/big/big.bin" -'
measure
cmp -s "$work/root/big/big.bin" "$work/b1/big.bin" || { echo "big file differs" >&2; exit 1; }
row "${bigMiB} MiB file vs raw loopback into a file" m f 1.2
row "${bigMiB} MiB file vs rsync daemon" m r 1.0
row "${bigMiB} MiB file vs rsync daemon + sync -f" m s 1.0
row "${bigMiB} MiB file vs raw loopback into nothing" m d
rm -rf "$work/b1" "$work/f1" "$work/r2" "$work/s2"
bench_machine
peak=$(grep VmHWM "/proc/${pids[0]}/status" | awk '{print $2}')
echo "morvex-server peak memory after both runs: ${peak} KiB"

# Load: 50 clients at once, each into its own empty target, from a fresh
# server (so that its peak memory is that of the load alone).
mkdir -p "$work/root/load"
python3 - "$work/root/load" <<'PY'
import os, sys
for i in range(2000):
    d = os.path.join(sys.argv[1], "d%02d" % (i % 40))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%04d.txt" % i), "wb") as f:
        f.write(bytes([97 + i % 26]) * (100 + i % 900))
PY
rm -f "$work/load.port"
"$server" --root "$work/root" --port 0 --port-file "$work/load.port" 2>"$work/load.log" &
lpid=$!
pids+=("$lpid")
for _ in $(seq 200); do [ -s "$work/load.port" ] && break; sleep 0.05; done
lport=$(cat "$work/load.port")
clients=()
s=$(now)
for i in $(seq 50); do
  target "l$i" load
  (cd "$work" && "$morvex" sync "l$i/App.ini" -server "127.0.0.1:$lport" >/dev/null 2>&1) &
  clients+=($!)
done
failed=0
for p in "${clients[@]}"; do wait "$p" || failed=$((failed + 1)); done
e=$(now)
for i in $(seq 50); do
  diff -r -q --exclude=App.ini --exclude=files.csv "$work/root/load" "$work/l$i" >/dev/null || failed=$((failed + 1))
done
lpeak=$(grep VmHWM "/proc/$lpid/status" | awk '{print $2}')
echo "50 clients x 2000 files at once: $(secs "$s" "$e")s, $failed failed, server peak memory ${lpeak} KiB"
