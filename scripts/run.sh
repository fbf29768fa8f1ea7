#!/usr/bin/env bash
# Installs what is missing, builds the application and starts it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
build="${QUILLFERN_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLFERN_TESTS=OFF -DQUILLFERN_BENCH=OFF
cmake --build "$build" -j "$(nproc)" --target quillfern
exec "$build/app/quillfern" "$@"
