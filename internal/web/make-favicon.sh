#!/usr/bin/env bash
# Draws static/dashboard/favicon.png (32 by 32, RGBA) from favicon.svg with
# the headless browser the page tests use. Run it after changing the SVG and
# commit both files.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
chromium --headless --no-sandbox --disable-gpu --hide-scrollbars --no-first-run \
  --user-data-dir="$tmp/profile" --window-size=32,32 --default-background-color=00000000 \
  --screenshot="$tmp/favicon.png" "$here/static/dashboard/favicon.svg" 2>/dev/null
cp "$tmp/favicon.png" "$here/static/dashboard/favicon.png"
