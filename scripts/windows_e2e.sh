#!/usr/bin/env bash
# The Windows programs end to end under wine, on temporary trees:
#   1. morvex.exe syncs a sample tree into a target that holds a copy of
#      itself (the program updates itself) and another program that is
#      running; both running files are replaced through ".bak", and the next
#      start removes what was set aside;
#   2. morvex.exe syncs from the Linux morvex-server;
#   3. the Linux morvex syncs from morvex-server.exe.
# Servers listen on 127.0.0.1 at a port the system chooses (port 0), read
# back from their port file.
# usage: windows_e2e.sh [WINDOWS_BIN_DIR] [LINUX_BIN_DIR]; KEEP=1 leaves the
# trees and logs in /tmp for a look after a failure.
set -euo pipefail
cd "$(dirname "$0")/.."
win=$(realpath "${1:-build/windows/bin}")
linux=$(realpath "${2:-build/asan/bin}")
export WINEDEBUG=-all
work=$(mktemp -d /tmp/morvex-win-e2e.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  [[ -n ${KEEP:-} ]] || rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "windows_e2e: $*" >&2
  exit 1
}
# The path as the Windows programs see it (wine maps / to drive Z:).
winpath() { printf 'Z:%s' "${1//\//\\}"; }
# A descriptor with a source section of the given lines, CR LF after each.
descriptor() {
  local path=$1
  shift
  { printf '[source]\r\n'; printf '%s\r\n' "$@"; } >"$path"
}
# Waits (bounded) for a server's port file and prints the port.
port_of() {
  local file=$1 pid=$2
  for _ in $(seq 600); do
    [[ -s $file ]] && { cat "$file"; return; }
    kill -0 "$pid" 2>/dev/null || fail "the server for $file ended before it listened"
    sleep 0.1
  done
  fail "no port in $file"
}
# The target holds the master's files, no more and no fewer, with the same
# content (the descriptor and the list file are the target's own).
same_tree() {
  local master=$1 target=$2
  diff -r -x App.ini -x 'FileList.*' -x '*.bak' "$master" "$target" >/dev/null ||
    fail "$target differs from $master: $(diff -rq -x App.ini -x 'FileList.*' -x '*.bak' "$master" "$target" || true)"
}

# --- 1. a local sync that replaces running programs ---------------------------
master=$work/root/m
target=$work/t
mkdir -p "$master/sub" "$target"
printf 'readme\r\n' >"$master/readme.txt"
head -c 300000 /dev/urandom >"$master/sub/data.bin"
# New versions of the two programs: the old ones with bytes appended, which
# still start.
cp "$win/morvex.exe" "$target/morvex.exe"
cp "$win/morvex-server.exe" "$target/tool.exe"
{ cat "$win/morvex.exe"; printf 'new version'; } >"$master/morvex.exe"
{ cat "$win/morvex-server.exe"; printf 'new version'; } >"$master/tool.exe"
printf 'gone' >"$target/old.txt"
descriptor "$target/App.ini" "master=$(winpath "$master")" "list=FileList.md5"

mkdir -p "$work/served"
wine "$target/tool.exe" --root "$(winpath "$work/served")" --listen 127.0.0.1 --port 0 \
  --port-file "$(winpath "$work/tool.port")" >"$work/tool.log" 2>&1 &
tool=$!
pids+=("$tool")
port_of "$work/tool.port" "$tool" >/dev/null

(cd "$target" && wine "$target/morvex.exe" sync "$(winpath "$target/App.ini")") \
  >"$work/sync1.log" 2>&1 || fail "the local sync failed: $(cat "$work/sync1.log")"
same_tree "$master" "$target"
cmp -s "$target/morvex.exe.bak" "$win/morvex.exe" || fail "morvex.exe was not set aside as .bak"
cmp -s "$target/tool.exe.bak" "$win/morvex-server.exe" ||
  fail "the running tool.exe was not replaced through .bak"
grep -q $'^del=tool.exe.bak\r$' "$target/App.ini" || fail "tool.exe.bak is not recorded for deletion"
kill -0 "$tool" 2>/dev/null || fail "the running tool.exe ended during the sync"

# The updated program, started again, removes its own leftover; the other
# one goes once its program no longer runs.
kill "$tool"
wait "$tool" 2>/dev/null || true
(cd "$target" && wine "$target/morvex.exe" sync "$(winpath "$target/App.ini")") \
  >"$work/sync2.log" 2>&1 || fail "the second local sync failed: $(cat "$work/sync2.log")"
[[ ! -e $target/morvex.exe.bak ]] || fail "morvex.exe.bak is still there after the next start"
[[ ! -e $target/tool.exe.bak ]] || fail "tool.exe.bak is still there after the next sync"
same_tree "$master" "$target"

# --- 2. morvex.exe from the Linux server --------------------------------------
"$linux/morvex-server" --root "$work/root" --listen 127.0.0.1 --port 0 \
  --port-file "$work/linux.port" >"$work/linux-server.log" 2>&1 &
server=$!
pids+=("$server")
port=$(port_of "$work/linux.port" "$server")
mkdir -p "$work/t2"
descriptor "$work/t2/App.ini" "master=m" "server=127.0.0.1:$port" "list=FileList.md5"
wine "$win/morvex.exe" sync "$(winpath "$work/t2/App.ini")" >"$work/sync3.log" 2>&1 ||
  fail "morvex.exe could not sync from the Linux server: $(cat "$work/sync3.log")"
same_tree "$master" "$work/t2"

# --- 3. the Linux client from morvex-server.exe --------------------------------
wine "$win/morvex-server.exe" --root "$(winpath "$work/root")" --listen 127.0.0.1 --port 0 \
  --port-file "$(winpath "$work/win.port")" >"$work/win-server.log" 2>&1 &
winserver=$!
pids+=("$winserver")
port=$(port_of "$work/win.port" "$winserver")
mkdir -p "$work/t3"
descriptor "$work/t3/App.ini" "master=m" "server=127.0.0.1:$port" "list=FileList.md5"
"$linux/morvex" sync "$work/t3/App.ini" >"$work/sync4.log" 2>&1 ||
  fail "morvex could not sync from morvex-server.exe: $(cat "$work/sync4.log")"
same_tree "$master" "$work/t3"

echo "windows_e2e: local sync with running programs, and both directions between Linux and Windows: ok"
