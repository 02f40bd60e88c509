#!/usr/bin/env bash
# Runs the test suite on a fresh Debian 12 machine: installs the missing
# Debian packages (as root; otherwise names them and stops), configures the
# given preset (default: "default"), builds, and runs ctest, each with
# JOBS parallel jobs: -j N, else $DCCATALOG_JOBS, else every CPU.
#   scripts/test.sh [-j N] [preset] [extra ctest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${DCCATALOG_JOBS:-}
case "${1:-}" in
  -j) jobs=${2:-}; shift 2 || { echo "test.sh: -j needs a number" >&2; exit 2; } ;;
  -j*) jobs=${1#-j}; shift ;;
esac
[ -n "$jobs" ] || jobs=$(nproc 2>/dev/null || echo 2)
case "$jobs" in
  ''|*[!0-9]*|0) echo "test.sh: the number of jobs must be a positive number, not '$jobs'" >&2; exit 2 ;;
esac
preset=${1:-default}
shift || true

. scripts/packages.sh
ensure_packages

cmake --preset "$preset"
cmake --build --preset "$preset" -j "$jobs"
ctest --preset "$preset" -j "$jobs" "$@"
