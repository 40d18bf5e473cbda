#!/usr/bin/env bash
# The threaded parts under ThreadSanitizer (the tsan preset), as a level of `make test`: the
# HTTP client's worker thread (runtime tests), the storage thread and the key derivation's
# worker (storage tests), the bridge (app tests), the core loop behind the browser host's
# server threads (host tests) and the desktop host's hand-over to the UI thread (desktop
# tests, which need no display). Any report fails the level; there are no suppressions.
# CMAKE_BUILD_PARALLEL_LEVEL limits the build's jobs, as for any cmake --build.
set -uo pipefail
cd "$(dirname "$0")/.."
TESTS=(runtime_tests storage_tests app_tests hosts/hosts_tests desktop/desktop_tests)
# These two run a storage service in a forked child of the threaded test program, which
# ThreadSanitizer cannot follow ("starting new threads after multi-threaded fork"); the
# unsanitized and ASan levels run them.
declare -A ARGS=(
  [storage_tests]="--gtest_filter=-StorageReliabilityTest.ReadOnlyFolderFailsWritesAndLosesNothing:StorageReliabilityTest.FilesThatMayNotGrowFailWritesAndLoseNothing"
)

cmake --preset tsan >/dev/null || exit 1
cmake --build --preset tsan --target "${TESTS[@]##*/}" || exit 1
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
status=0
for test in "${TESTS[@]}"; do
  # shellcheck disable=SC2086 # the arguments are split on purpose
  if build/tsan/tests/$test --gtest_brief=1 ${ARGS[${test##*/}]:-}; then
    echo "ok - $test under ThreadSanitizer"
  else
    echo "not ok - $test under ThreadSanitizer"
    status=1
  fi
done
exit $status
