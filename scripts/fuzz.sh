#!/usr/bin/env bash
# fuzz.sh [SECONDS]: builds the libFuzzer targets with clang and runs each one
# for SECONDS (default 15). A crash or sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-15}
bash scripts/build.sh fuzz
shopt -s nullglob
ran=0
for f in build/fuzz/bin/*_fuzz; do
  name=$(basename "$f")
  corpus="build/fuzz/corpus/$name"
  mkdir -p "$corpus"
  seeds="fuzz/seeds/${name%_fuzz}"
  [ -d "$seeds" ] || seeds=""
  echo "fuzz: $name for ${secs}s"
  "$f" -max_total_time="$secs" -rss_limit_mb=2048 -print_final_stats=0 "$corpus" $seeds 2>"build/fuzz/$name.log" \
    || { tail -n 60 "build/fuzz/$name.log"; exit 1; }
  ran=$((ran + 1))
done
echo "fuzz: $ran targets ran clean"
