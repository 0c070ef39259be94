#!/usr/bin/env bash
# sample.sh: Morvex's main job on a small sample. Installs what is missing,
# builds the release configuration when the program is not built yet, makes a
# master tree and an empty target with a descriptor, synchronises, changes the
# master, synchronises again and shows that the target equals the master.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bin="$root/build/release/bin/morvex"
if [ ! -x "$bin" ]; then
  bash scripts/setup.sh
  bash scripts/build.sh release
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/morvex-sample-XXXXXX")
master="$work/master"
target="$work/target"
mkdir -p "$master/bin" "$master/doc/en" "$target"
printf 'Sample application\r\n' > "$master/readme.txt"
head -c 200000 /dev/urandom > "$master/bin/app.bin"
printf 'first edition\n' > "$master/doc/en/guide.txt"
printf 'left behind by an old version\n' > "$target/obsolete.txt"

# The descriptor lies in the target; its directory is the target directory.
printf '[source]\r\nmaster=%s\r\nlist=FileList.md5\r\n' "$master" > "$target/App.ini"

export MORVEX_FRONT=console
run() { echo "+ morvex $*"; "$bin" "$@"; }
same() {
  diff -r --exclude=App.ini --exclude=FileList.md5 "$master" "$target" &&
    echo "== target is identical to the master"
}

run sync "$target/App.ini"
same

echo "-- the master changes: one file edited, one added, one removed"
printf 'second edition\n' > "$master/doc/en/guide.txt"
printf 'new in version 2\n' > "$master/doc/changes.txt"
rm "$master/readme.txt"

run sync "$target/App.ini"
same
echo "== sample trees kept in $work"
