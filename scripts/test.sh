#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test (C++ through CTest, then the UI's,
# then the end-to-end tests in headless Chromium, then the fuzz targets for a bounded time).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
build="${QUILLFERN_BUILD_DIR:-$root/build}"
jobs="${QUILLFERN_JOBS:-$(nproc)}"
# Tests and benchmarks are turned on explicitly: scripts/run.sh configures the same build folder with
# them off, and the cache would otherwise keep that.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLFERN_TESTS=ON -DQUILLFERN_BENCH=ON
cmake --build "$build" -j "$jobs"
# A build without tests is a failure, never a pass.
(cd "$build" && ctest --output-on-failure --no-tests=error -j "$jobs" --timeout 300)
if [ -x "$root/scripts/test-ui.sh" ]; then
  bash "$root/scripts/test-ui.sh"
fi
if [ -x "$root/scripts/test-e2e.sh" ]; then
  QUILLFERN_BUILD_DIR="$build" bash "$root/scripts/test-e2e.sh"
fi
bash "$root/scripts/fuzz.sh"
