#!/usr/bin/env bash
# Installs everything Quillfern needs to build and test on Debian 12.
# Idempotent: packages already present are skipped; apt-get update runs once.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"

packages=(
  build-essential cmake ninja-build pkg-config git clang
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libfmt-dev libtomlplusplus-dev libasio-dev libboost-dev libcpp-httplib-dev
  librust-blake3-dev b3sum libicu-dev libssl-dev libcurl4-openssl-dev libzip-dev zlib1g-dev
  libpng-dev libbrotli-dev libsodium-dev brotli
  # libgit2-dev: what a project's repository tracks, read from its index.
  libgit2-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  # fonts-droid-fallback: glyphs for the Chinese and Japanese screens in headless Chromium.
  chromium xvfb python3 util-linux fonts-droid-fallback
  # btrfs-progs: a btrfs image for the tests of copies that share their extents.
  btrfs-progs
)
# Node.js may come from elsewhere already (with its own npm); only add Debian's when absent.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -q
  $sudo_cmd apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The node modules of the web UI and of the end-to-end tests, pinned by their package-lock.json.
for project in "$root/ui" "$root/tests/e2e"; do
  if [ -f "$project/package-lock.json" ]; then
    stamp="$project/node_modules/.quillfern-lock-stamp"
    if [ ! -f "$stamp" ] || ! cmp -s "$project/package-lock.json" "$stamp"; then
      (cd "$project" && npm ci --no-audit --no-fund)
      cp "$project/package-lock.json" "$stamp"
    fi
  fi
done
