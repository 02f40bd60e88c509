#!/usr/bin/env bash
# A demonstration of the host service that needs no arguments: builds the
# project when needed (installing missing Debian packages as root), makes
# two ext4 loop volumes in a private mount namespace (nothing outside this
# script sees them), starts `dccatalog service`, changes files on both,
# mounts a third volume meanwhile, and prints what `dccatalog changed` (also
# with --all: deletions and moves) and `dccatalog verify` say for each, and
# `dccatalog volumes list`. Everything
# lives in one temporary folder, removed at the end. Needs root.
#   tools/demo_service.sh
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "demo: the service needs root (fanotify file-system marks, mounts); run: sudo $0" >&2
  exit 1
fi

# Inside the namespace from here on: the mounts vanish with it.
if [ -z "${DCCATALOG_DEMO_INSIDE:-}" ]; then
  . scripts/packages.sh
  ensure_packages
  bin=${DCCATALOG_BIN:-}
  if [ -z "$bin" ]; then
    [ -f build/default/CMakeCache.txt ] || cmake --preset default
    cmake --build --preset default -j "$(nproc 2>/dev/null || echo 2)" --target dccatalog_tool
    bin=build/default/tools/dccatalog
  fi
  export DCCATALOG_BIN=$(readlink -f "$bin") DCCATALOG_DEMO_INSIDE=1
  exec unshare -m --propagation private "$0" "$@"
fi
bin=$DCCATALOG_BIN

tmp=$(mktemp -d /tmp/dccatalog-service-demo.XXXXXX)
export DCCATALOG_STATE_DIR="$tmp/state" QZ_REGISTRY_ROOT="$tmp/registry"
mkdir -p "$DCCATALOG_STATE_DIR" "$QZ_REGISTRY_ROOT"
service_pid=""
cleanup() {
  if [ -n "$service_pid" ]; then kill -TERM "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; fi
  for m in "$tmp"/vol*; do umount -l "$m" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

step() { printf '\n== %s\n' "$*"; }

# Only the demonstration's volumes are candidates: the namespace's other
# local volumes are detached (in this namespace only).
awk '$3 ~ /^(ext[234]|xfs|btrfs|jfs|reiserfs|f2fs|vfat|exfat)$/ && $2 != "/" {print $2}' /proc/self/mounts |
  sort -r | while read -r m; do umount -l "$(printf '%b' "$m")" 2>/dev/null || true; done

volume() {  # volume NAME: a fresh 32 MiB ext4 image mounted at $tmp/NAME
  truncate -s 32M "$tmp/$1.img"
  mkfs.ext4 -q -F "$tmp/$1.img"
  mkdir -p "$tmp/$1"
  mount -o loop,noatime "$tmp/$1.img" "$tmp/$1"
}

step "two volumes: $tmp/vol1 and $tmp/vol2"
volume vol1
volume vol2
mkdir "$tmp/vol1/docs" "$tmp/vol2/photos"
echo "draft" > "$tmp/vol1/docs/report.txt"
echo "jpeg" > "$tmp/vol2/photos/a.jpg"

step "starting dccatalog service (filter mode: every local volume)"
"$bin" service --stats-interval 0 2> "$tmp/service.log" &
service_pid=$!
for _ in $(seq 100); do
  grep -q 'serving ' "$tmp/service.log" 2>/dev/null && break
  sleep 0.1
done
watched() { local n; n=$(grep -c ' watched ' "$DCCATALOG_STATE_DIR/service/status" 2>/dev/null || true); echo "${n:-0}"; }
for _ in $(seq 100); do [ "$(watched)" -ge 2 ] && break; sleep 0.1; done
# The first scans wrote their rows in this second or before: "since" is the
# next one, so only the changes below are listed.
scanned=$(date +%s)
while [ "$(date +%s)" -le "$scanned" ]; do sleep 0.05; done
since=$(date +%s)

step "changing files on both volumes"
echo "final" > "$tmp/vol1/docs/report.txt"
mv "$tmp/vol1/docs/report.txt" "$tmp/vol1/docs/report-final.txt"
mkdir "$tmp/vol1/new"
ln -s ../docs/report-final.txt "$tmp/vol1/new/latest"
echo "raw" > "$tmp/vol2/photos/b.raw"
chmod 600 "$tmp/vol2/photos/a.jpg"
rm "$tmp/vol2/photos/b.raw"
echo "jpeg2" > "$tmp/vol2/photos/c.jpg"

step "mounting a third volume while the service runs: $tmp/vol3"
volume vol3
for _ in $(seq 150); do [ "$(watched)" -ge 3 ] && break; sleep 0.1; done
echo "notes" > "$tmp/vol3/notes.txt"
mkdir "$tmp/vol3/archive"

for v in vol1 vol2 vol3; do
  step "dccatalog changed --since $since $tmp/$v"
  "$bin" changed --since "$since" "$tmp/$v"
  # With --all also what was deleted or moved away (D, R), as a copier needs.
  step "dccatalog changed --all --since $since $tmp/$v"
  "$bin" changed --all --since "$since" "$tmp/$v" || echo "(exit status $?)"
  step "dccatalog verify $tmp/$v"
  "$bin" verify "$tmp/$v" 2>&1 | grep -v '^dccatalog: verify: databases:' || true
done

step "dccatalog volumes list (mount point, device, type, devt, local, monitored, databases, watched, rows, last full scan, lag)"
"$bin" volumes list

step "stopping the service"
kill -TERM "$service_pid"
wait "$service_pid" || true
service_pid=""
grep '^dccatalog: service:' "$tmp/service.log" || true
