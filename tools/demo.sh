#!/usr/bin/env bash
# A demonstration of the live catalogue that needs no arguments: builds the
# project when needed (installing missing Debian packages as root), makes a
# temporary tree, starts `dccatalog watch` on it, changes files in every way
# a user does, and prints what `dccatalog changed` and `dccatalog verify`
# say while the watch runs. Everything it makes lives in one temporary
# folder, removed at the end. Needs root (fanotify file-system marks).
#   tools/demo.sh
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "demo: the watch needs root (fanotify file-system marks); run: sudo $0" >&2
  exit 1
fi

. scripts/packages.sh
ensure_packages

# DCCATALOG_BIN names a binary to use instead of building one.
bin=${DCCATALOG_BIN:-}
if [ -z "$bin" ]; then
  [ -f build/default/CMakeCache.txt ] || cmake --preset default
  cmake --build --preset default -j "$(nproc 2>/dev/null || echo 2)" --target dccatalog_tool
  bin=build/default/tools/dccatalog
fi
bin=$(readlink -f "$bin")

tmp=$(mktemp -d /tmp/dccatalog-demo.XXXXXX)
export DCCATALOG_STATE_DIR="$tmp/state" QZ_REGISTRY_ROOT="$tmp/registry"
mkdir -p "$DCCATALOG_STATE_DIR" "$QZ_REGISTRY_ROOT"
tree="$tmp/tree"
watch_pid=""
cleanup() {
  if [ -n "$watch_pid" ]; then kill -TERM "$watch_pid" 2>/dev/null || true; wait "$watch_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

step() { printf '\n== %s\n' "$*"; }

step "a tree of a few files in $tree"
mkdir -p "$tree/docs/old" "$tree/photos" "$tree/empty"
for f in docs/report.txt docs/notes.txt docs/old/a.txt docs/old/b.txt photos/cat.jpg photos/dog.jpg \
         todo.txt config.ini draft.txt scratch.txt; do
  echo "content of $f" > "$tree/$f"
done
ln "$tree/todo.txt" "$tree/todo-link.txt"
ls -lR "$tree" | sed 's/^/   /'

step "dccatalog watch $tree (in the background; its messages in $tmp/watch.log)"
"$bin" watch "$tree" 2> "$tmp/watch.log" &
watch_pid=$!
for _ in $(seq 1 300); do
  grep -q "watching " "$tmp/watch.log" 2>/dev/null && break
  kill -0 "$watch_pid" 2>/dev/null || { cat "$tmp/watch.log"; exit 1; }
  sleep 0.1
done
sed 's/^/   /' "$tmp/watch.log"

# Rows written by the initial scan carry its time; changes start a second later.
sleep 1
since=$(date +%s)
sleep 1

step "changing files in every way a user does"
run() { printf '   $ %s\n' "$*"; (cd "$tree" && eval "$@"); }
run 'echo "a new file" > new.txt'
run 'mkdir projects'
run 'echo "appended line" >> docs/report.txt'
run 'truncate -s 5 docs/notes.txt'
run 'chmod 600 config.ini'
run 'chown 1000:1000 photos/cat.jpg'
run 'touch -d 2001-01-01 photos/dog.jpg'
run 'mv draft.txt final.txt'
run 'mv docs/old docs/archive'
run 'echo "replacement" > replacement.txt && mv replacement.txt scratch.txt'
run 'ln final.txt final-link.txt'
run 'ln -s docs/report.txt report-shortcut'
run 'rm todo-link.txt'
run 'rm docs/archive/b.txt'
run 'rmdir empty'
run 'setfattr -n user.reviewed -v yes docs/report.txt'

step "dccatalog changed --since $(date -d "@$since" '+%H:%M:%S') $tree   (answered by the running watch)"
"$bin" changed --since "$since" "$tree" | sed 's/^/   /'

step "dccatalog verify $tree   (answered by the running watch)"
"$bin" verify "$tree" 2>&1 | sed 's/^/   /'

step "stopping the watch (SIGTERM: the catalogue is closed in order)"
kill -TERM "$watch_pid"
wait "$watch_pid" || true
watch_pid=""
tail -n 3 "$tmp/watch.log" | sed 's/^/   /'

step "dccatalog verify $tree   (from the databases alone, after the stop)"
"$bin" verify "$tree" 2>&1 | sed 's/^/   /'
