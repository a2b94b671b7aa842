#!/usr/bin/env bash
# Builds the page and runs its unit and browser tests (node's test runner; Debian's Chromium).
set -euo pipefail
cd "$(dirname "$0")"

if [ ! -d node_modules ]; then
  npm ci --no-audit --no-fund
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
npm run --silent build >"$log" 2>&1 || { cat "$log"; exit 1; }
node --test --test-concurrency=2 tests/unit/ tests/browser/
