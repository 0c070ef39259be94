#!/usr/bin/env bash
# fuzz.sh [SECONDS]: builds the libFuzzer targets with clang and runs each one
# for SECONDS (default 15). A crash or sanitizer report fails the run. Each
# target is one single-threaded process: as many run at once as there are
# cores (JOBS caps them), so every target still gets SECONDS of a core.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-15}
jobs=${JOBS:-$(nproc)}
bash scripts/build.sh fuzz

run_one() {
  local f=$1 name corpus seeds
  name=$(basename "$f")
  corpus="build/fuzz/corpus/$name"
  mkdir -p "$corpus"
  seeds="fuzz/seeds/${name%_fuzz}"
  [ -d "$seeds" ] || seeds=""
  echo "fuzz: $name for ${secs}s"
  if ! "$f" -max_total_time="$secs" -rss_limit_mb=2048 -print_final_stats=0 "$corpus" $seeds \
    2>"build/fuzz/$name.log"; then
    { echo "fuzz: $name failed:"; tail -n 60 "build/fuzz/$name.log"; } >&2
    return 1
  fi
}

shopt -s nullglob
ran=0
running=0
failed=0
for f in build/fuzz/bin/*_fuzz; do
  if ((running >= jobs)); then
    wait -n || failed=1
    running=$((running - 1))
  fi
  run_one "$f" &
  running=$((running + 1))
  ran=$((ran + 1))
done
while ((running > 0)); do
  wait -n || failed=1
  running=$((running - 1))
done
if ((failed)); then exit 1; fi
echo "fuzz: $ran targets ran clean"
