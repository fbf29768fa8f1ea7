#!/usr/bin/env bash
# End-to-end tests: the built executable in loopback mode on sandbox machines, driven through headless
# Chromium (Debian's chromium, by playwright-core). Needs the build (scripts/test.sh builds it first).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export QUILLFERN_BUILD_DIR="${QUILLFERN_BUILD_DIR:-$root/build}"
# The tests run from tests/e2e: a relative build folder is taken from where this script was called.
case "$QUILLFERN_BUILD_DIR" in
  /*) ;;
  *) QUILLFERN_BUILD_DIR="$PWD/$QUILLFERN_BUILD_DIR" ;;
esac
chromium="${QUILLFERN_CHROMIUM:-/usr/bin/chromium}"

if [ ! -x "$chromium" ]; then
  echo "e2e: skipped, Chromium is not installed at $chromium (scripts/setup.sh installs the package chromium)"
  exit 0
fi
if [ ! -x "$QUILLFERN_BUILD_DIR/app/quillfern" ]; then
  echo "e2e: $QUILLFERN_BUILD_DIR/app/quillfern is missing; build first (bash scripts/test.sh)" >&2
  exit 1
fi

# npm ci runs in setup when node_modules is missing or older than package-lock.json.
bash "$root/scripts/setup.sh"

cd "$root/tests/e2e"
# One file at a time: each starts its own browser and applications, which is plenty for a 2-core machine.
node --test --test-concurrency=1 \
  --test-reporter=spec --test-reporter-destination=stdout \
  --test-reporter=./summary-reporter.mjs --test-reporter-destination=stdout \
  ./*.test.mjs
