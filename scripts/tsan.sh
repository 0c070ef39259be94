#!/usr/bin/env bash
# tsan.sh: builds the threaded tests (remote, server, hash lists) with
# ThreadSanitizer and runs them; a data race or a lock-order inversion fails
# the run, naming both stacks.
set -euo pipefail
cd "$(dirname "$0")/.."
tests=(remote_test server_test hashlist_tests)
bash scripts/build.sh tsan "${tests[@]}"
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:exitcode=66}
for t in "${tests[@]}"; do
  echo "tsan: $t"
  "build/tsan/bin/$t" --gtest_brief=1
done
echo "tsan: ${#tests[@]} test binaries ran clean"
