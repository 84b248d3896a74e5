#!/usr/bin/env bash
# Installs what the build and the tests need (Debian 12), then builds and runs every test:
# the default build, the AddressSanitizer/UndefinedBehaviorSanitizer build, the
# ThreadSanitizer build of the threading tests, and a bounded run of every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev openssl zlib1g-dev libminizip-dev libarchive-dev liblzma-dev
  qt6-base-dev qt6-translations-l10n fonts-unfonts-core fontconfig xvfb xauth
  nginx-light osslsigncode curl xdg-user-dirs xdotool
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi

jobs=$(nproc)
stages=${TRX_STAGES:-"default asan tsan fuzz"}
for preset in $stages; do
  echo "=== $preset ==="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
echo "all stages passed: $stages"
