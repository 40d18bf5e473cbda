#!/usr/bin/env bash
# The threaded parts under ThreadSanitizer (the tsan preset): the HTTP client's worker thread
# (runtime tests), the bridge (app tests), the core loop behind the browser host's server
# threads (host tests) and the desktop host's hand-over to the UI thread (desktop tests).
# Not part of `make test` yet: runtime_tests run clean, but app_tests and hosts_tests report a
# race on a failed request's HttpNetworkError, read on the loop thread and destroyed on the HTTP
# worker thread when it drops the transfer; desktop_tests have not been run under it.
set -uo pipefail
cd "$(dirname "$0")/.."
TESTS=(runtime_tests app_tests hosts/hosts_tests desktop/desktop_tests)

cmake --preset tsan >/dev/null || exit 1
cmake --build --preset tsan --target "${TESTS[@]##*/}" || exit 1
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
status=0
for test in "${TESTS[@]}"; do
  if build/tsan/tests/$test --gtest_brief=1; then
    echo "ok - $test under ThreadSanitizer"
  else
    echo "not ok - $test under ThreadSanitizer"
    status=1
  fi
done
exit $status
