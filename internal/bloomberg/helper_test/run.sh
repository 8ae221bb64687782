#!/bin/sh
# Runs one test module of the Bloomberg helper under python3. Exits 77, which
# CTest counts as skipped, on a machine without python3.
if ! command -v python3 >/dev/null 2>&1; then
  echo "python3 not found: skipping the helper's tests"
  exit 77
fi
cd "$(dirname "$0")" || exit 1
PYTHONDONTWRITEBYTECODE=1 exec python3 -m unittest -v "$1"
