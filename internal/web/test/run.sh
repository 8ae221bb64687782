#!/usr/bin/env bash
# Runs page test files with node's own test runner (CTest calls this).
# node, chromium and the npm packages come from scripts/setup; a missing
# one fails the test with the step that installs it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
node=$(command -v node || command -v nodejs || true)
chromium=${VELLICOR_CHROMIUM:-/usr/bin/chromium}
missing=()
[[ -n $node ]] || missing+=("node (Debian package nodejs)")
[[ -x $chromium ]] || missing+=("$chromium (Debian package chromium)")
[[ -d $here/node_modules/playwright-core ]] || missing+=("playwright-core (npm ci in $here)")
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "page tests: missing ${missing[*]}; run scripts/setup" >&2
  exit 1
fi
exec "$node" --test --test-reporter=spec "$@"
