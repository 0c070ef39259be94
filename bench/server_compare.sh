#!/usr/bin/env bash
# server_compare.sh: a sync through morvex-server against rsync from an rsync
# daemon, side by side in one run, both on 127.0.0.1: a 20,000-file master
# (1-64 KiB files) into an empty target; then one 1 GiB file against the raw
# loopback throughput (the same file sent with sendfile to a reader that
# drops it); then 50 clients at once from a 2,000-file master with the
# server's peak memory. Figures are printed as ratios. Uses a release build of its own
# (build/server-release, built if missing). Warm page cache for every run;
# each figure is the best of three runs into a fresh empty target.
#
#   bash bench/server_compare.sh [FILES] [BIG_MIB]      (defaults 20000 1024)
#   KEEP=1 keeps the generated trees.
set -euo pipefail
cd "$(dirname "$0")/.."
files=${1:-20000}
bigMiB=${2:-1024}
build="$PWD/build/server-release"
if [ ! -x "$build/bin/morvex" ] || [ ! -x "$build/bin/morvex-server" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVEX_GUI=OFF -DMORVEX_TESTS=OFF >/dev/null
  cmake --build "$build" -j "${JOBS:-6}" --target morvex morvex-server >/dev/null
fi
morvex="$build/bin/morvex"
server="$build/bin/morvex-server"
command -v rsync >/dev/null || { echo "rsync is missing (bash scripts/setup.sh)" >&2; exit 1; }
export MORVEX_FRONT=console

work=$(mktemp -d "${TMPDIR:-/tmp}/morvex-server-bench-XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -z "${KEEP:-}" ]; then rm -rf "$work"; fi
}
trap cleanup EXIT

freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
now() { date +%s.%N; }
ratio() { python3 -c "import sys; print('%.2f' % (float(sys.argv[1]) / float(sys.argv[2])))" "$1" "$2"; }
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

# best CMD...: the shortest of three runs, each into a fresh empty target
# ($T is the target's name for the run).
best() {
  local bestTime=""
  for run in 1 2 3; do
    rm -rf "$work/$T"
    local s e d
    s=$(now); "$@"; e=$(now); d=$(secs "$s" "$e")
    if [ -z "$bestTime" ] || python3 -c "import sys; sys.exit(not float(sys.argv[1]) < float(sys.argv[2]))" "$d" "$bestTime"; then
      bestTime=$d
    fi
  done
  echo "$bestTime"
}
morvexSync() { target "$T" "$1"; (cd "$work" && "$morvex" sync "$T/App.ini" -server "127.0.0.1:$sport" >/dev/null 2>&1); }
rsyncSync() { mkdir -p "$work/$T"; rsync -a "rsync://127.0.0.1:$rport/$1/" "$work/$T/"; }

warm "$work/root/many"
T=m1 m=$(best morvexSync many)
diff -r -q --exclude=App.ini --exclude=files.csv "$work/root/many" "$work/m1" >/dev/null ||
  { echo "morvex target differs from the master" >&2; exit 1; }
T=r1 r=$(best rsyncSync many)
echo "$files files, empty target (best of 3):  morvex-server ${m}s  rsync daemon ${r}s  ratio $(ratio "$m" "$r")x (goal <= 1.0)"

warm "$work/root/big"
# Raw loopback: the file sent with sendfile to a reader that drops it.
python3 - "$work/root/big/big.bin" >"$work/raw.txt" <<'PY'
import os, socket, sys, threading, time
path = sys.argv[1]
size = os.path.getsize(path)
srv = socket.socket(); srv.bind(("127.0.0.1", 0)); srv.listen(1)
def send():
    c, _ = srv.accept()
    with open(path, "rb") as f:
        c.sendfile(f)
    c.close()
t = threading.Thread(target=send); t.start()
cli = socket.create_connection(srv.getsockname())
buf = bytearray(1 << 20); got = 0
start = time.monotonic()
while True:
    n = cli.recv_into(buf)
    if n == 0: break
    got += n
elapsed = time.monotonic() - start
t.join()
assert got == size
print("%.3f" % elapsed)
PY
raw=$(cat "$work/raw.txt")
T=b1 b=$(best morvexSync big)
cmp -s "$work/root/big/big.bin" "$work/b1/big.bin" || { echo "big file differs" >&2; exit 1; }
T=r2 rb=$(best rsyncSync big)
mibs() { python3 -c "import sys; print('%.0f' % (float(sys.argv[1]) / float(sys.argv[2])))" "$bigMiB" "$1"; }
echo "${bigMiB} MiB file (best of 3):  morvex-server ${b}s ($(mibs "$b") MiB/s)  raw loopback ${raw}s ($(mibs "$raw") MiB/s)  time ratio $(ratio "$b" "$raw")x"
echo "${bigMiB} MiB file:  rsync daemon ${rb}s ($(mibs "$rb") MiB/s)  morvex/rsync $(ratio "$b" "$rb")x"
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
