#!/usr/bin/env bash
# Runs the test suite on a fresh Debian 12 machine: installs the missing
# Debian packages (as root; otherwise names them and stops), configures the
# given preset (default: "default"), builds, and runs ctest.
#   scripts/test.sh [preset] [extra ctest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
shift || true

. scripts/packages.sh
ensure_packages

jobs=$(nproc 2>/dev/null || echo 2)
cmake --preset "$preset"
cmake --build --preset "$preset" -j "$jobs"
ctest --preset "$preset" -j "$jobs" "$@"
