#!/usr/bin/env bash
# Benchmarks of `dccatalog watch` (needs root):
#  1. `tar x` of an archive of FILES small files (default 100,000) into a
#     watched ROOT: the time from tar's exit until the catalogue has applied
#     the last record (a `changed` request, which the watch answers only after
#     applying every event so far), tar's own time watched versus unwatched,
#     and whether any event was lost (entry count and `verify`).
#  2. Steady resident memory of the watch on a tree of BIG files (default
#     1,000,000) against watchman's on the same tree in the same run
#     (watchman is installed with apt-get when missing).
# Usage: bench/watch_bench.sh [--files N] [--big N] [--skip-tar] [--skip-memory]
# Prints one "figure: value" line per result. Uses a temporary folder under
# $BENCH_TMP (default /tmp), removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

files=100000 big=1000000 do_tar=1 do_mem=1
while [ $# -gt 0 ]; do
  case "$1" in
    --files) files=$2; shift 2 ;;
    --big) big=$2; shift 2 ;;
    --skip-tar) do_tar=0; shift ;;
    --skip-memory) do_mem=0; shift ;;
    *) echo "usage: $0 [--files N] [--big N] [--skip-tar] [--skip-memory]" >&2; exit 2 ;;
  esac
done
if [ "$(id -u)" -ne 0 ]; then echo "$0: needs root (fanotify file-system marks)" >&2; exit 1; fi

bin=${DCCATALOG_BIN:-build/default/tools/dccatalog}
if [ ! -x "$bin" ]; then
  cmake --preset default >/dev/null && cmake --build --preset default -j "$(nproc)" --target dccatalog_tool >/dev/null
fi
bin=$(readlink -f "$bin")

tmp=$(mktemp -d "${BENCH_TMP:-/tmp}/dccatalog-watch-bench.XXXXXX")
export DCCATALOG_STATE_DIR="$tmp/state" QZ_REGISTRY_ROOT="$tmp/registry"
mkdir -p "$DCCATALOG_STATE_DIR" "$QZ_REGISTRY_ROOT"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

# make_tree DIR N: N files of 100 bytes in folders of 1000.
make_tree() {
  python3 - "$1" "$2" <<'EOF'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
data = b"x" * 100
os.makedirs(root, exist_ok=True)
for i in range(n):
    d = os.path.join(root, "d%04d" % (i // 1000))
    if i % 1000 == 0:
        os.mkdir(d)
    fd = os.open(os.path.join(d, "f%06d" % i), os.O_WRONLY | os.O_CREAT, 0o644)
    os.write(fd, data)
    os.close(fd)
EOF
}

# start_watch ROOT LOG: starts the watch and waits until it watches.
start_watch() {
  "$bin" watch --stats-interval 0 "$1" 2> "$2" &
  pids+=($!)
  watch_pid=$!
  for _ in $(seq 1 6000); do
    grep -q "watching " "$2" 2>/dev/null && return 0
    kill -0 "$watch_pid" 2>/dev/null || { cat "$2" >&2; exit 1; }
    sleep 0.1
  done
  echo "watch did not start" >&2; exit 1
}

stop_watch() {
  kill -TERM "$watch_pid"; wait "$watch_pid" || true
}

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

if [ "$do_tar" = 1 ]; then
  echo "== tar x of $files files"
  make_tree "$tmp/src" "$files"
  tar cf "$tmp/archive.tar" -C "$tmp/src" .
  rm -rf "$tmp/src"
  sync
  # Unwatched, twice (the first warms the caches); the second counts.
  for run in 1 2; do
    rm -rf "$tmp/plain"; mkdir "$tmp/plain"; sync
    t0=$(now); tar xf "$tmp/archive.tar" -C "$tmp/plain"; t1=$(now)
    plain=$(elapsed "$t0" "$t1")
  done
  rm -rf "$tmp/plain"
  mkdir "$tmp/root"
  start_watch "$tmp/root" "$tmp/watch-tar.log"
  sync
  t0=$(now); tar xf "$tmp/archive.tar" -C "$tmp/root"; t1=$(now)
  # The future time lists nothing: the answer only waits for the catalogue.
  "$bin" changed --since "$(( $(date +%s) + 100000 ))" "$tmp/root" > /dev/null
  t2=$(now)
  watched=$(elapsed "$t0" "$t1")
  catchup=$(elapsed "$t1" "$t2")
  rows=$("$bin" changed --since 0 "$tmp/root" | wc -l)
  expected=$(find "$tmp/root" | wc -l)
  if "$bin" verify --quiet "$tmp/root" > "$tmp/verify.out" 2>&1; then vclean=yes; else vclean=no; fi
  stop_watch
  echo "tar_unwatched_seconds: $plain"
  echo "tar_watched_seconds: $watched"
  echo "tar_watched_ratio: $(awk -v a="$watched" -v b="$plain" 'BEGIN { printf "%.2f", a / b }')"
  echo "catalogue_caught_up_after_tar_seconds: $catchup"
  echo "catalogue_rows: $rows (entries on disk: $expected)"
  echo "events_lost: $([ "$rows" = "$expected" ] && [ "$vclean" = yes ] && echo none || echo YES)"
  echo "verify: $(tail -n 1 "$tmp/verify.out")"
  grep "records read" "$tmp/watch-tar.log" | tail -n 1 | sed 's/^dccatalog: watch: /watch_counters: /'
  rm -rf "$tmp/root" "$tmp/archive.tar"
fi

if [ "$do_mem" = 1 ]; then
  echo "== steady memory on $big files"
  if ! command -v watchman > /dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq watchman > /dev/null
  fi
  make_tree "$tmp/big" "$big"
  dirs=$(( big / 1000 + 10 ))
  if [ "$(cat /proc/sys/fs/inotify/max_user_watches)" -lt "$dirs" ]; then
    sysctl -q fs.inotify.max_user_watches=$(( dirs * 2 ))
  fi
  start_watch "$tmp/big" "$tmp/watch-big.log"
  scan=$(grep -o "full scan of .* done: .*" "$tmp/watch-big.log" | head -n 1)
  sleep 5
  watch_rss=$(rss_kib "$watch_pid")

  wm="$tmp/watchman"
  mkdir -p "$wm"
  watchman --foreground --sockname="$wm/sock" --statefile="$wm/state" --logfile="$wm/log" \
    --pidfile="$wm/pid" --no-save-state > /dev/null 2>&1 &
  wm_pid=$!
  pids+=($wm_pid)
  for _ in $(seq 1 100); do [ -S "$wm/sock" ] && break; sleep 0.1; done
  t0=$(now)
  watchman --sockname="$wm/sock" watch "$tmp/big" > /dev/null
  # A query waits until the crawl is complete.
  watchman --sockname="$wm/sock" -j > /dev/null <<EOF
["query", "$tmp/big", {"expression": ["false"], "fields": ["name"]}]
EOF
  t1=$(now)
  sleep 5
  wm_rss=$(rss_kib "$wm_pid")
  kill -TERM "$wm_pid"; wait "$wm_pid" 2>/dev/null || true
  stop_watch
  echo "watch_scan: $scan"
  echo "watchman_crawl_seconds: $(elapsed "$t0" "$t1")"
  echo "watch_rss_kib: $watch_rss"
  echo "watchman_rss_kib: $wm_rss"
  echo "watch_to_watchman_rss_ratio: $(awk -v a="$watch_rss" -v b="$wm_rss" 'BEGIN { printf "%.3f", a / b }')"
fi
