#!/usr/bin/env python3
"""Placeholder for the Bloomberg helper; the real script replaces it."""
import json
import sys

if len(sys.argv) > 1 and sys.argv[1] == "lookup":
    print(json.dumps({"ok": False, "error": "bloomberg helper not available"}))
    sys.exit(0)
print("bloomberg helper not available", file=sys.stderr)
sys.exit(2)
