#!/usr/bin/env bash
# dbench (Debian's dbench, its default client.txt load) in a tree, ROUNDS
# times (default 3): each round one run unwatched (the anchor) and one under
# a running `dccatalog watch`, their order alternating, CLIENTS clients
# (default 3) for SECONDS (default 60). Gives dbench's throughput of each, and
# for the watched run the seconds from dbench's end until `changed` answers
# (the watch answers only once every event so far is applied), the records
# the watch read and applied, and whether `verify` is clean afterwards.
# Usage: bench/dbench_bench.sh [--rounds N] [--clients N] [--seconds S]
# Needs root and dbench (Debian's dbench; apt-get install dbench). Uses a temporary folder
# under $BENCH_TMP (default /tmp), removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
HERE=$(pwd)/bench
. "$HERE/lib.sh"
rounds=3 clients=3 seconds=60
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds=$2; shift 2 ;;
    --clients) clients=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    *) echo "usage: $0 [--rounds N] [--clients N] [--seconds S]" >&2; exit 2 ;;
  esac
done
bench_need_root "$0" "fanotify file-system marks"
command -v dbench > /dev/null || { echo "$0: dbench is needed (apt-get install dbench)" >&2; exit 1; }
bin=$(readlink -f "${DCCATALOG_BIN:-build/default/tools/dccatalog}")
tmp=$(mktemp -d "${BENCH_TMP:-/tmp}/dccatalog-dbench-bench.XXXXXX")
watch_pid=
cleanup() {
  if [ -n "$watch_pid" ]; then kill -TERM "$watch_pid" 2>/dev/null || true; wait "$watch_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
stats() { sort -g "$1" | awk '{ v[NR] = $1 } END { printf "%s / %s / %s", v[1], v[int((NR + 1) / 2)], v[NR] }'; }

# run KIND ROUND: prints dbench's MB/s (and, watched, the delay after).
run() {
  local d="$tmp/$1$2"
  bench_state_env "$d"
  mkdir -p "$d/root"
  if [ "$1" = watched ]; then
    "$bin" watch --stats-interval 0 "$d/root" 2> "$d/watch.log" &
    watch_pid=$!
    for _ in $(seq 1 600); do grep -q "watching " "$d/watch.log" 2>/dev/null && break; sleep 0.1; done
  fi
  dbench -D "$d/root" -t "$seconds" "$clients" > "$d/dbench.out" 2>&1
  local mbs; mbs=$(awk '/^Throughput/ { print $2 }' "$d/dbench.out")
  echo "$mbs" >> "$tmp/$1.mbs"
  if [ "$1" = watched ]; then
    local t0=$EPOCHREALTIME
    timeout 600 "$bin" changed --since "$(( $(date +%s) + 100000 ))" "$d/root" > /dev/null
    local after; after=$(elapsed "$t0" "$EPOCHREALTIME")
    echo "$after" >> "$tmp/after"
    local v=no; "$bin" verify --quiet "$d/root" > /dev/null 2>&1 && v=yes
    kill -TERM "$watch_pid"; wait "$watch_pid" || true; watch_pid=
    echo "round $2 watched: $mbs MB/s; changed $after s after the end; verify clean $v;" \
         "$(grep -o 'records read [0-9]*, applied [0-9]*' "$d/watch.log" | tail -n 1)"
  else
    echo "round $2 unwatched: $mbs MB/s"
  fi
  rm -rf "$d"
}

echo "dbench bench: $clients clients, $seconds s, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
: > "$tmp/watched.mbs"; : > "$tmp/unwatched.mbs"; : > "$tmp/after"
for r in $(seq 1 "$rounds"); do
  order="unwatched watched"; [ $((r % 2)) = 0 ] && order="watched unwatched"
  for k in $order; do run "$k" "$r"; done
done
echo "dbench MB/s unwatched (min / median / max): $(stats "$tmp/unwatched.mbs")"
echo "dbench MB/s watched: $(stats "$tmp/watched.mbs")"
echo "changed after the end of a watched run, s: $(stats "$tmp/after")"
