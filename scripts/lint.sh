#!/usr/bin/env bash
# The quick gates, run before anything is built: the C++ is clang-formatted, and the interface
# and the end-to-end tests pass the TypeScript and Svelte type checks.
set -uo pipefail
cd "$(dirname "$0")/.."
status=0

unformatted=$(git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run 2>&1 |
  grep -oE '^[^:]+\.(cpp|h):[0-9]+' | sort -u)
if [[ -n "$unformatted" ]]; then
  echo "not clang-formatted (make format fixes it):"
  echo "$unformatted" | sed 's/^/  /'
  status=1
else
  echo "ok - the C++ is clang-formatted"
fi

for folder in web tests/e2e; do
  [[ -f $folder/package.json ]] || continue
  if (cd "$folder" && npm run --silent check); then
    echo "ok - type checks of $folder"
  else
    echo "not ok - type checks of $folder"
    status=1
  fi
done
exit $status
