#!/usr/bin/env bash
# tsan.sh: builds the threaded tests (remote, server, hash lists, the copies
# made ahead while changes are applied) and what they
# need with clang, ThreadSanitizer and warnings as errors (CI's clang check),
# then runs them; a data race or a lock-order inversion fails the run, naming
# both stacks. The fifty-client stress test is left to the ASan run: under
# TSan it takes minutes, and the server's threads are exercised by the
# in-process server tests here.
set -euo pipefail
cd "$(dirname "$0")/.."
tests=(remote_test server_test hashlist_tests)
bash scripts/build.sh tsan "${tests[@]}" sync_test
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:exitcode=66}
for t in "${tests[@]}"; do
  echo "tsan: $t"
  "build/tsan/bin/$t" --gtest_brief=1 --gtest_filter=-ServerE2ETest.FiftyClientsAtOnceFromOneMaster
done
echo "tsan: sync_test (copies made ahead)"
build/tsan/bin/sync_test --gtest_brief=1 --gtest_filter='CopyAhead*:HashSyncTest.Cancel*'
echo "tsan: $((${#tests[@]} + 1)) test binaries ran clean"
