#!/usr/bin/env bash
# Installs what the build and the tests need (Debian 12), then builds and runs every test:
# the default build, the AddressSanitizer/UndefinedBehaviorSanitizer build, the
# ThreadSanitizer build of the threading tests, and a bounded run of every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
# The tests start nginx by name; it is in /usr/sbin, which Debian leaves out of a normal user's PATH.
export PATH=$PATH:/usr/sbin:/sbin

tools/install-deps.sh test

jobs=$(nproc)
stages=${TRX_STAGES:-"default asan tsan fuzz"}
for preset in $stages; do
  echo "=== $preset ==="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
echo "all stages passed: $stages"
